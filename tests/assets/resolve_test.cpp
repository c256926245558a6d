// The asset service's request-path resolution.
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(AssetResolve, RequestPathsToKeys) {
    struct Case {
        std::string_view request;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        // The two windows' pages are found at the first try.
        {"index.html", "/index.html"},
        {"splash.html", "/splash.html"},
        {"/index.html", "/index.html"},
        {"/splash.html", "/splash.html"},
        {"geist.woff2", "/geist.woff2"},
        {"/geist-LICENSE.txt", "/geist-LICENSE.txt"},
        // An empty path, or "/", stands for the main page.
        {"", "/index.html"},
        {"/", "/index.html"},
        // One trailing slash is removed before the lookup.
        {"splash.html/", "/splash.html"},
        {"/splash.html/", "/splash.html"},
        // Percent escapes are decoded, after the trailing slash and before the leading one is dropped.
        {"spl%61sh.html", "/splash.html"},
        {"%2Fsplash.html", "/splash.html"},
        {"/geist%2DLICENSE.txt", "/geist-LICENSE.txt"},
        // The ".html" fall-back.
        {"splash", "/splash.html"},
        {"/index", "/index.html"},
        // Anything else is answered with the main page.
        {"missing.css", "/index.html"},
        {"splash.html//", "/index.html"},
        {"//splash.html", "/index.html"},
        {"SPLASH.HTML", "/index.html"},
        {"sub/dir/", "/index.html"},
        {"%zz", "/index.html"},
        {"%", "/index.html"},
        {"spl%6", "/index.html"},
        {"../index.html", "/index.html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(assets::resolve(c.request), c.key) << '"' << c.request << '"';
}

TEST(AssetResolve, ResolvedKeysAreServed) {
    for (const char* request : {"", "index.html", "splash.html", "geist.woff2", "nope"}) {
        const auto key = assets::resolve(request);
        ASSERT_TRUE(key) << request;
        EXPECT_TRUE(assets::get(*key)) << request;
    }
}

} // namespace
