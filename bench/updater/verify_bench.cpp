// Verifying a 256 MiB package with a prehashed ("ED") signature, beside the bare libsodium calls that the
// verification cannot avoid: BLAKE2b-512 of the bytes and two Ed25519 verifications.
#include "updater/minisign.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 256 << 20 = 268435456 bytes.
constexpr std::size_t package_size = 256u << 20;

std::string base64(std::string_view bytes) {
    // The encoded length libsodium reports includes a terminating NUL, which the resize below
    // drops: 3 bytes give 4 characters plus the NUL, and 4 are kept.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Holds one random package, a fresh key pair and both signatures. It is built once per process,
// and the secret key is never kept.
struct Fixture {
    std::vector<std::uint8_t> package = std::vector<std::uint8_t>(package_size);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    // Ed25519 signature over the 64-byte BLAKE2b digest of the package, not over the package bytes
    // themselves.
    std::array<unsigned char, 64> signature{};
    // Ed25519 signature over the raw 64 signature bytes followed by the comment text.
    std::array<unsigned char, 64> global{};
    std::string comment = "timestamp:1714560000\tfile:app.tar.gz\tversion:0.2.0";
    std::string signature_text;
    std::string pubkey_text;

    Fixture() {
        if (sodium_init() < 0)
            std::abort();
        randombytes_buf(package.data(), package.size());
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_keypair(pk.data(), sk.data());
        std::array<unsigned char, 64> digest{};
        // A 64-byte output with no key gives BLAKE2b-512 of the whole package.
        crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), sk.data());
        std::string global_msg(signature.begin(), signature.end());
        global_msg += comment;
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                             sk.data());
        std::string key_id = "12345678";
        // The signature text is built line by line: the untrusted comment, the base64 of "ED", the
        // key id and the signature, the trusted comment, and the base64 of the global signature.
        // The whole text is then base64-encoded once more before it is passed to verify_package.
        signature_text = base64("untrusted comment: bench\n" +
                                base64("ED" + key_id + std::string(signature.begin(), signature.end())) +
                                "\ntrusted comment: " + comment + "\n" +
                                base64(std::string(global.begin(), global.end())) + "\n");
        // The public key text is built the same way, with the "Ed" tag and the same 8-byte key id
        // as the signature.
        pubkey_text = base64("untrusted comment: bench key\n" +
                             base64("Ed" + key_id + std::string(pk.begin(), pk.end())) + "\n");
    }
};

Fixture& fixture() {
    // A function-local static, so the 256 MiB are filled and hashed once, on the first benchmark's
    // call, before its timed loop starts.
    static Fixture f;
    return f;
}

void verify_package(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The version passed matches the one in the trusted comment.
        auto ok = updater::verify_package(f.package, f.signature_text, f.pubkey_text, "0.2.0");
        if (!ok)
            state.SkipWithError(ok.error().c_str());
    }
    // Reporting bytes processed lets the framework print throughput as iterations times 256 MiB
    // per elapsed time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

void bare_libsodium(benchmark::State& state) {
    auto& f = fixture();
    // Built outside the timed loop, so the bare loop times only the hash and the two
    // verifications.
    std::string global_msg(f.signature.begin(), f.signature.end());
    global_msg += f.comment;
    for (auto _ : state) {
        std::array<unsigned char, 64> digest{};
        crypto_generichash(digest.data(), digest.size(), f.package.data(), f.package.size(), nullptr, 0);
        int a = crypto_sign_verify_detached(f.signature.data(), digest.data(), digest.size(), f.pk.data());
        int b = crypto_sign_verify_detached(f.global.data(),
                                            reinterpret_cast<const unsigned char*>(global_msg.data()),
                                            global_msg.size(), f.pk.data());
        // A failed verification marks the benchmark as failed rather than letting it report a
        // time.
        if (a != 0 || b != 0)
            state.SkipWithError("bare verification failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

} // namespace

// Interleaved, so that a drift of the machine's speed during the run shows as a difference between the
// two runs of the same benchmark rather than between the two benchmarks.
BENCHMARK(bare_libsodium)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(verify_package)->Unit(benchmark::kMillisecond)->MinTime(3.0);
// A second registration under a new name, so each benchmark runs twice in alternating order.
BENCHMARK(bare_libsodium)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Name("bare_libsodium/again");
BENCHMARK(verify_package)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Name("verify_package/again");

BENCHMARK_MAIN();
