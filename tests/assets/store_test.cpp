// The embedded asset store serves the page folder byte for byte and looks keys up exactly.
#include "assets/assets.hpp"
#include "assets/brotli.hpp"

#include <mirok/config.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

// EXPECT rather than ASSERT: a missing file records a failure and yields an empty vector, so the
// byte comparison that follows fails as well.
std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes into a string so that starts_with, find and std::regex can be used on them.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The source paths come from build macros, so the served bytes are compared with the files on
// disk. The prefix and MIME checks also catch a key that maps to the wrong file.
TEST(AssetStore, ServesEachFileByteForByte) {
    struct Case {
        const char* key;
        const char* source;
        std::string_view starts_with;
        std::string_view mime;
    };
    const Case cases[] = {
        {"/index.html", MIROK_PAGE_INDEX, "<!doctype html>", "text/html"},
        {"/splash.html", MIROK_PAGE_SPLASH, "<!doctype html>", "text/html"},
        {"/geist.woff2", MIROK_PAGE_FONT, "wOF2", "font/woff2"},
        {"/geist-LICENSE.txt", MIROK_PAGE_LICENCE, "Copyright", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto served = assets::get(c.key);
        // ASSERT stops this case before the dereference below when the key is missing.
        ASSERT_TRUE(served);
        EXPECT_EQ(*served, read_file(c.source));
        EXPECT_TRUE(text(*served).starts_with(c.starts_with));
        EXPECT_EQ(assets::mime_type(c.key), c.mime);
        // None of these four assets has content-security hashes.
        EXPECT_TRUE(assets::content_security_hashes(c.key).empty());
    }
}

// The exact sizes pin the packaged font and licence; any other copy of either file changes these
// numbers.
TEST(AssetStore, FontAndLicenceAreThePinnedPackageFiles) {
    EXPECT_EQ(assets::get("/geist.woff2")->size(), 69'652u);
    const auto licence = text(*assets::get("/geist-LICENSE.txt"));
    EXPECT_EQ(licence.size(), 4'368u);
    EXPECT_NE(licence.find("SIL Open Font License, Version 1.1"), std::string::npos);
}

// entries() exposes the stored compressed streams. The keys are sorted because the test does not
// rely on the order of iteration.
TEST(AssetStore, IteratesTheFourEntriesWithoutDecompressing) {
    std::vector<std::string> keys;
    for (const auto& entry : assets::entries()) {
        keys.emplace_back(entry.key);
        // A stored stream is brotli, not the file: the font's stream is not the WOFF2 signature.
        EXPECT_FALSE(entry.brotli.empty());
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/geist-LICENSE.txt", "/geist.woff2", "/index.html",
                                              "/splash.html"}));
    for (const auto& entry : assets::entries()) {
        if (entry.key == "/geist.woff2") {
            EXPECT_NE(std::string(entry.brotli.begin(), entry.brotli.begin() + 4), "wOF2");
        }
    }
}

// get hands out a new owned buffer on each call: the data pointers differ, and writing into one
// buffer leaves both the store and the other copy unchanged.
TEST(AssetStore, EveryGetIsAFreshBuffer) {
    auto first = assets::get("/index.html");
    auto second = assets::get("/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
    // Changing one copy must not reach the store or the other copy.
    (*first)[0] = 'X';
    EXPECT_EQ(*assets::get("/index.html"), *second);
}

// get does no normalising at all. Case, a trailing slash, a missing leading slash, a stray space
// or an extra folder each miss; mapping request paths onto keys is done by resolve.
TEST(AssetStore, LookupIsExact) {
    for (const char* key : {"index.html", "/INDEX.HTML", "/Index.html", "/index.html/", "/splash.html/", "",
                            "/", "/index", "/geist.woff", "/index.html ", "/loading/index.html"}) {
        EXPECT_FALSE(assets::get(key)) << '"' << key << '"';
    }
}

// The built splash page has the configured version put in place of the placeholder, and no
// "@MIROK" marker may remain.
TEST(AssetStore, SplashShowsTheConfiguredVersion) {
    const auto splash = text(*assets::get("/splash.html"));
    EXPECT_NE(splash.find("<small>Version " + std::string(config::version) + "</small>"), std::string::npos);
    // The committed page holds a placeholder, not a version that could go stale.
    std::ifstream source(MIROK_PAGE_SPLASH_SOURCE);
    const std::string committed{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
    EXPECT_NE(committed.find("<small>Version @MIROK_VERSION@</small>"), std::string::npos);
    EXPECT_EQ(splash.find("@MIROK"), std::string::npos);
}

// Three checks: no <script> tag, no on... event attribute (case-insensitive, after whitespace),
// and no javascript: address. The index page must also have the empty "said" paragraph.
TEST(AssetStore, PagesHoldNoScript) {
    for (const char* key : {"/index.html", "/splash.html"}) {
        const auto page = text(*assets::get(key));
        EXPECT_EQ(page.find("<script"), std::string::npos) << key;
        EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << key;
        EXPECT_EQ(page.find("javascript:"), std::string::npos) << key;
    }
    const auto index = text(*assets::get("/index.html"));
    EXPECT_NE(index.find("<p id=\"said\"></p>"), std::string::npos);
    EXPECT_EQ(index.find("failed"), std::string::npos) << "no style rule may refer to the failure class";
}

// The first entry's intact stream decompresses, which shows that the failures below come from the
// damage alone. A half-length stream, one extra zero byte, four 0xff bytes and empty input are all
// refused.
TEST(Decompress, RejectsDamagedStreams) {
    const auto& entry = assets::entries().front();
    std::vector<std::uint8_t> stream(entry.brotli.begin(), entry.brotli.end());
    ASSERT_TRUE(assets::decompress(stream));

    auto cut = stream;
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(assets::decompress(cut)) << "a stream cut short";

    auto trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(assets::decompress(trailing)) << "bytes after the end of the stream";

    EXPECT_FALSE(assets::decompress(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff})) << "not brotli";
    EXPECT_FALSE(assets::decompress({})) << "nothing at all";
}

} // namespace
