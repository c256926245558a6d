// The compiled-in configuration, as the parts of the program that read it need it: an application id
// the desktop accepts, a version the update client reads, one https endpoint and a minisign key.
#include "updater/version.hpp"

#include <mirok/config.hpp>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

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

// The desktop backend refuses to start under an identifier that is no application id.
TEST(Config, IdentifierIsAnApplicationIdTheDesktopAccepts) {
    EXPECT_TRUE(g_application_id_is_valid(std::string(config::identifier).c_str())) << config::identifier;
}

// The update client refuses to check under a running version its parser does not read, and the build's
// own check of the version's form lets through some that it does not (a pre-release "01", an empty
// identifier).
TEST(Config, RunningVersionIsOneTheUpdateClientReads) {
    const auto parsed = updater::parse_version(config::version);
    EXPECT_TRUE(parsed) << config::version << ": " << parsed.error();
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
