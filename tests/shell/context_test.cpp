/*
 * Checks the context and update settings the build generates: the product identity, the default
 * icon's buffer, the asset store's lookup, path resolution and MIME typing, and the updater
 * settings taken from the configuration and the running system. The expected platform keys are
 * built from uname's machine field with a 'linux-' prefix, so the second test expects a Linux
 * host.
 */
#include "shell/context.hpp"

#include "platform/system.hpp"
#include "updater/client.hpp"
#include "updater/minisign.hpp"

#include <mirok/config.hpp>

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace roza_mirok::test {
namespace {

TEST(GeneratedContext, CarriesTheIdentityTheIconAndTheAssetStore) {
    const platform::Context context = generated_context();
    EXPECT_EQ(context.product_name, "Marrowkin");
    EXPECT_EQ(context.version, "0.1.4");
    EXPECT_EQ(context.description, "Marrowkin: draws a map of your codebase, read-only");
    EXPECT_FALSE(context.identifier.empty());
    EXPECT_EQ(context.default_icon_rgba.size(), 4096u);

    ASSERT_TRUE(context.asset && context.resolve_asset && context.mime_type);
    for (auto key : {"/index.html", "/splash.html"}) {
        auto bytes = context.asset(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_FALSE(bytes->empty()) << key;
    }
    // A key that is not in the store gives an empty result, while resolve_asset turns a page path
    // into the store's key by adding the leading slash.
    EXPECT_FALSE(context.asset("/missing.html"));
    EXPECT_EQ(context.resolve_asset("index.html"), "/index.html");
    EXPECT_NE(context.mime_type("/index.html").find("text/html"), std::string_view::npos);
}

TEST(GeneratedUpdateSettings, ComeFromTheConfigurationAndThisSystem) {
    const auto names = platform::system::names();
    auto s = generated_update_settings(names.os, names.arch);
    ASSERT_EQ(s.endpoints.size(), 1u);
    EXPECT_EQ(s.endpoints[0], config::update_endpoints[0]);
    EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
    EXPECT_EQ(s.current_version, "0.1.4");
    EXPECT_EQ(s.pubkey.size(), 152u);
    EXPECT_TRUE(updater::decode_public_key(s.pubkey));
    EXPECT_FALSE(s.ca_file);
    EXPECT_EQ(s.stall_limit, std::chrono::seconds(60));
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    // The keys run from most specific to least: the '-app' key first, then the plain system and
    // machine key.
    EXPECT_EQ(updater::platform_keys(s),
              (std::vector<std::string>{"linux-" + std::string(system.machine) + "-app",
                                        "linux-" + std::string(system.machine)}));
    EXPECT_TRUE(updater::Client::make(s));
}

} // namespace
} // namespace roza_mirok::test
