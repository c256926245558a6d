// Minisign public keys and signatures, and the verification of a package against them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { plain, prehashed }; // "Ed" and "ED"

struct Signature {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Decode the base64 text of a public-key file and of a signature file.
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text);
std::expected<Signature, std::string> decode_signature(std::string_view base64_text);

// Checks that bytes were signed by the key and, when the trusted comment names a version, that it is
// version (the version the endpoint announced, in its normal form).
std::expected<void, std::string> verify_package(std::span<const std::uint8_t> bytes,
                                                std::string_view signature_text, std::string_view pubkey_text,
                                                std::string_view version);

// The version a trusted comment names in its "version:" field, if it names one.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

} // namespace updater
