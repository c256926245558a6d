/*
 * Verifies a downloaded package against a minisign-style signature and public key. Each of the two
 * arrives as base64 that wraps a multi-line text file. decode_public_key and decode_signature
 * unwrap that outer layer, split it into lines and copy out the fixed-size binary fields.
 * verify_package then requires matching key ids and checks the Ed25519 signature over the package
 * or, for the prehashed form, over its BLAKE2b digest. It then checks the global signature over
 * the signature and trusted comment, and compares any version in the trusted comment with the
 * announced one.
 */
#include "updater/minisign.hpp"

#include "text/utf8.hpp"
#include "updater/version.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace updater {
namespace {

const std::string invalid_encoding = "Invalid encoding in minisign data";

void init_sodium_once() {
    // sodium_init is safe to call from several threads and more than once.
    if (sodium_init() < 0)
        std::abort();
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Every 4 base64 characters give at most 3 bytes, plus slack: 56 characters get a 45-byte
    // buffer for 42 bytes.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Uses the padded standard alphabet with no ignored characters, and fails unless decoding
    // consumed the whole text, so trailing characters are refused.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Decodes the outer base64 layer into text and splits it into lines ended by LF or CR LF. A last line
// without a line feed still counts, as in files written by hand.
std::expected<std::vector<std::string_view>, std::string>
text_lines(std::string_view base64_text, std::string& storage, std::string_view what) {
    auto bytes = base64_decode(base64_text);
    if (!bytes)
        return std::unexpected("the " + std::string(what) + " is not valid base64");
    storage.assign(bytes->begin(), bytes->end());
    // Validated as text so the trusted comment taken from it is valid UTF-8.
    if (!text::is_valid_utf8(storage))
        return std::unexpected("the " + std::string(what) + " is not UTF-8 text");
    std::vector<std::string_view> lines;
    std::string_view rest = storage;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // A CR is dropped only before an LF; a final LF yields no empty extra line, because the
        // loop stops once nothing remains.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

template <std::size_t N>
bool decode_exact(std::string_view line, std::array<std::uint8_t, N>& out, std::size_t offset = 0) {
    auto bytes = base64_decode(line);
    // Requires exactly N bytes after the skipped offset, so a shorter or longer field fails.
    if (!bytes || bytes->size() != N + offset)
        return false;
    std::memcpy(out.data(), bytes->data() + offset, N);
    return true;
}

} // namespace

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text) {
    std::string storage;
    auto lines = text_lines(base64_text, storage, "public key");
    if (!lines)
        return std::unexpected(lines.error());
    if (lines->size() < 2)
        return std::unexpected(invalid_encoding);
    auto bytes = base64_decode((*lines)[1]);
    // 42 bytes: the "Ed" tag, an 8-byte key id, then the 32-byte key.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(invalid_encoding);
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_text) {
    std::string storage;
    auto lines = text_lines(base64_text, storage, "signature");
    if (!lines)
        return std::unexpected(lines.error());
    // Lines: untrusted comment, signature, trusted comment, global signature.
    if (lines->size() < 4)
        return std::unexpected(invalid_encoding);
    auto bytes = base64_decode((*lines)[1]);
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!bytes || bytes->size() != 74)
        return std::unexpected(invalid_encoding);
    Signature sig;
    std::memcpy(sig.algorithm.data(), bytes->data(), 2);
    std::memcpy(sig.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(sig.signature.data(), bytes->data() + 10, 64);
    constexpr std::string_view prefix = "trusted comment: ";
    if (!(*lines)[2].starts_with(prefix))
        return std::unexpected(invalid_encoding);
    sig.trusted_comment = (*lines)[2].substr(prefix.size());
    if (!decode_exact((*lines)[3], sig.global_signature))
        return std::unexpected(invalid_encoding);
    return sig;
}

std::expected<void, std::string> verify_package(std::span<const std::uint8_t> bytes,
                                                std::string_view signature_text, std::string_view pubkey_text,
                                                std::string_view version) {
    init_sodium_once();
    auto key = decode_public_key(pubkey_text);
    if (!key)
        return std::unexpected(key.error());
    auto sig = decode_signature(signature_text);
    if (!sig)
        return std::unexpected(sig.error());

    // The algorithm tag is checked here and not at decoding: "ED" means prehashed and "Ed" plain.
    bool prehashed = sig->algorithm[0] == 'E' && sig->algorithm[1] == 'D';
    bool plain = sig->algorithm[0] == 'E' && sig->algorithm[1] == 'd';
    if (!prehashed && !plain)
        return std::unexpected(
            std::string("This signature algorithm is not supported by this implementation"));
    if (sig->key_id != key->key_id)
        return std::unexpected(
            std::string("The signature was created with a different key than the one provided"));

    const std::string failed = "The signature verification failed";
    if (prehashed) {
        // The package is hashed where it lies; no copy of it is made.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        // A 64-byte digest, crypto_generichash_BYTES_MAX, is what the prehashed signature covers.
        crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
        if (crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(),
                                        key->key.data()) != 0)
            return std::unexpected(failed);
    } else if (crypto_sign_verify_detached(sig->signature.data(), bytes.data(), bytes.size(),
                                           key->key.data()) != 0) {
        return std::unexpected(failed);
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment text.
    std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                    key->key.data()) != 0)
        return std::unexpected(failed);

    // Compared only after both signatures pass, so the version comes from signed text; a comment
    // without a version field skips the check.
    if (auto signed_text = signed_version(sig->trusted_comment)) {
        auto a = parse_version(*signed_text);
        auto b = parse_version(version);
        // Parsed versions are compared when both parse; otherwise the texts must match exactly.
        bool same = a && b ? *a == *b : *signed_text == version;
        if (!same)
            return std::unexpected(
                "The update was signed for version " + std::string(*signed_text) +
                " but the update endpoint announced version " + std::string(version) +
                ". The endpoint response may have been tampered with to force installing a "
                "different release.");
    }
    return {};
}

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
    // Fields are tab-separated: "timestamp:1\tversion:1.2.0" gives "1.2.0", the text after the
    // 8-character "version:". The first such field wins.
    for (;;) {
        auto tab = trusted_comment.find('\t');
        auto field = trusted_comment.substr(0, tab);
        if (field.starts_with("version:"))
            return field.substr(8);
        if (tab == std::string_view::npos)
            return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

} // namespace updater
