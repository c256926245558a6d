#include "shell/context.hpp"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(context.asset("/missing.html"));
    EXPECT_EQ(context.resolve_asset("index.html"), "/index.html");
    EXPECT_NE(context.mime_type("/index.html").find("text/html"), std::string_view::npos);
}

} // namespace
} // namespace roza_mirok::test
