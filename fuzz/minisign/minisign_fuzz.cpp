// Feeds arbitrary signature texts to the minisign decoder and verifier. The first byte picks the mode:
//   0: the input is the base64 text itself;
//   1: the input is base64-encoded first, so that the inner lines are reached as easily as the outer layer;
//   2: the input gives a trusted comment, an announced version and a package, which are signed here with a
//      fixed key, so that the cryptographic checks pass and the trusted comment's version rule is reached.
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Keys {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    std::string pubkey_text;
    std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
};

const Keys& keys() {
    static const Keys k = [] {
        Keys k;
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
        std::string raw = "Ed" + k.key_id + std::string(k.pk.begin(), k.pk.end());
        k.pubkey_text = base64("untrusted comment: fuzz key\n" + base64(raw) + "\n");
        return k;
    }();
    return k;
}

std::string sign(std::string_view message, std::string_view comment, bool prehash) {
    const auto& k = keys();
    std::array<unsigned char, 64> digest{};
    auto msg = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t len = message.size();
    if (prehash) {
        crypto_generichash(digest.data(), digest.size(), msg, len, nullptr, 0);
        msg = digest.data();
        len = digest.size();
    }
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg, len, k.sk.data());
    std::string sig_bytes(sig.begin(), sig.end());
    std::string global_msg = sig_bytes + std::string(comment);
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), k.sk.data());
    std::string line2 = base64((prehash ? "ED" : "Ed") + k.key_id + sig_bytes);
    return base64("untrusted comment: fuzz\n" + line2 + "\ntrusted comment: " + std::string(comment) + "\n" +
                  base64(std::string(global.begin(), global.end())) + "\n");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || sodium_init() < 0)
        return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::uint8_t package[] = {'p', 'k', 'g'};
    switch (data[0] % 3) {
    case 0:
    case 1: {
        std::string text = data[0] % 3 == 1 ? base64(rest) : std::string(rest);
        (void)updater::decode_public_key(text);
        (void)updater::verify_package(package, text, keys().pubkey_text, "0.2.0");
        (void)updater::verify_package(package, sign("pkg", "c", true), text, "0.2.0");
        break;
    }
    default: {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos)
            return 0;
        std::string_view comment = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        nl = rest.find('\n');
        if (nl == std::string_view::npos)
            return 0;
        std::string_view version = rest.substr(0, nl);
        std::string_view body = rest.substr(nl + 1);
        // Only plain ASCII comments without CR make a well-formed signature file.
        if (!std::ranges::all_of(comment, [](char c) { return c > 0 && c < 0x7F && c != '\r'; }))
            return 0;
        auto result =
            updater::verify_package({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                                    sign(body, comment, data[0] & 8), keys().pubkey_text, version);
        // A correct signature whose comment names no version must be accepted.
        bool names_version =
            comment.starts_with("version:") || comment.find("\tversion:") != std::string_view::npos;
        if (!names_version && !result)
            std::abort();
        if (names_version && !result && !result.error().starts_with("The update was signed for version "))
            std::abort();
        break;
    }
    }
    return 0;
}
