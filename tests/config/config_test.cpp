// The compiled-in configuration: identity, version, update endpoint and update key.
#include "updater/version.hpp"

#include <mirok/config.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

TEST(Config, IdentityAndPackageInformation) {
    EXPECT_EQ(config::product_name, "Marrowkin");
    EXPECT_EQ(config::package_name, "roza-mirok");
    EXPECT_EQ(config::description, "Marrowkin: draws a map of your codebase, read-only");
    EXPECT_EQ(config::description.size(), 50u);
    EXPECT_TRUE(config::authors.empty());
    EXPECT_FALSE(config::identifier.empty());
    EXPECT_EQ(config::icons, (std::array<std::string_view, 4>{"icons/32x32.png", "icons/128x128.png",
                                                              "icons/128x128@2x.png", "icons/icon.icns"}));
}

// The version text is 0.1.4, and the package information's version, which the build splits into its
// parts, is what the update client's parser (the one that judges releases newer) reads in it.
TEST(Config, VersionParsesToZeroOneFour) {
    EXPECT_EQ(config::version, "0.1.4");
    EXPECT_EQ(config::package_version, (config::SemanticVersion{0, 1, 4, "", ""}));
    const auto parsed = updater::parse_version(config::version);
    ASSERT_TRUE(parsed) << parsed.error();
    auto joined = [](const std::vector<std::string>& identifiers) {
        std::string text;
        for (const auto& identifier : identifiers)
            text += (text.empty() ? "" : ".") + identifier;
        return text;
    };
    const std::string pre_release = joined(parsed->pre), build = joined(parsed->build);
    EXPECT_EQ(config::package_version,
              (config::SemanticVersion{parsed->major, parsed->minor, parsed->patch, pre_release, build}));
}

TEST(Config, OneHttpsEndpointForTheManifest) {
    ASSERT_EQ(config::update_endpoints.size(), 1u);
    const std::string_view endpoint = config::update_endpoints[0];
    ASSERT_TRUE(endpoint.starts_with("https://")) << endpoint;
    const std::string_view rest = endpoint.substr(8);
    const auto slash = rest.find('/');
    ASSERT_NE(slash, std::string_view::npos);
    const std::string_view host = rest.substr(0, slash);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find_first_of("@{}?#"), std::string_view::npos) << host;
    EXPECT_EQ(rest.substr(slash), "/download/latest.json");
    EXPECT_EQ(endpoint.find_first_of("?#{}"), std::string_view::npos);
}

TEST(Config, PublicKeyIsABase64MinisignKeyFile) {
    ASSERT_EQ(config::update_pubkey.size(), 152u);
    const auto file = base64_decode(config::update_pubkey);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), 114u);

    const auto first_nl = file->find('\n');
    ASSERT_NE(first_nl, std::string::npos);
    const std::string comment = file->substr(0, first_nl);
    const std::string key_line = file->substr(first_nl + 1);
    ASSERT_TRUE(key_line.ends_with('\n'));
    EXPECT_EQ(key_line.find('\n'), key_line.size() - 1) << "exactly two lines";
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;

    const auto key = base64_decode(std::string_view(key_line).substr(0, key_line.size() - 1));
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");

    // The comment names the key id: the 8 bytes after the algorithm tag, little-endian, in hexadecimal.
    std::string key_id;
    for (int i = 9; i >= 2; --i) {
        static constexpr char digits[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>((*key)[i]);
        key_id += digits[byte >> 4];
        key_id += digits[byte & 15];
    }
    EXPECT_TRUE(comment.ends_with(key_id)) << comment << " vs " << key_id;
}

} // namespace
