// Inputs that are hostile rather than merely wrong: they must give a value or an error, never a
// crash, and every success must serialise to an address that parses back to itself.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// Parses the input, optionally against a base, and accepts a failed parse silently, since only
// crashes and unstable serialisation count as faults here. On success the href is reparsed with no
// base, so it must be absolute on its own and must serialise to exactly the same string.
void expect_round_trip(std::string_view input, const url::Url* base) {
    const auto u = url::parse(input, base);
    if (!u)
        return;
    const std::string href = u->href();
    const auto again = url::parse(href);
    ASSERT_TRUE(again) << "href " << href << " of a parsed URL does not parse";
    EXPECT_EQ(again->href(), href);
}

// Each input is parsed twice, once without a base and once against a file base.
TEST(UrlRobustness, AwkwardInputs) {
    const std::string inputs[] = {
        "",
        std::string("\0\0\0", 3),
        "\xFF\xFE\x80",
        "http://\xFF/",
        "http://%FF/",
        "http://[",
        "http://[]",
        "http://[::",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::1.2.3.4.5]/",
        "http://1.2.3.4.5.6/",
        "http://0x" + std::string(200, 'f') + "/",
        "http://h:" + std::string(200, '9') + "/",
        "file://C|/../../x",
        "file:..",
        "//",
        "\\\\server\\share",
        "a:" + std::string(10000, '/'),
        "http://h/" + std::string(5000, '.') + std::string(5000, '/'),
        "http://h/" +
            [] {
                std::string s;
                for (int i = 0; i < 2000; ++i)
                    s += "../";
                return s;
            }(),
        "http://" + std::string(100000, 'a') + ".com/",
        "http://xn--" + std::string(300, 'z') + "/",
        "sc://\xC3\xA9/",
        "http://@/",
        "http://:@h/",
    };
    const auto base = url::parse("file:///C:/dir/file");
    ASSERT_TRUE(base);
    for (const auto& input : inputs) {
        // The trace is cut to 80 characters because some inputs run to 100000 bytes.
        SCOPED_TRACE(input.substr(0, 80));
        expect_round_trip(input, nullptr);
        // Dereferencing base is only reached after the ASSERT_TRUE above has ended the test on a
        // failed parse.
        expect_round_trip(input, &*base);
    }
}

TEST(UrlRobustness, RandomBytesAroundStructure) {
    // Random mixes of the characters the state machine branches on.
    const std::string alphabet = "/\\?#@:.[]%2eEfx0123456789AaCc| \t\x01\x7f\xC3\xA9\xFF";
    const char* prefixes[] = {"http://", "file:", "sc:", "sc://", "https://[", "", "//", "C:"};
    const auto base = url::parse("http://user@example.org/a/b?c#d");
    ASSERT_TRUE(base);
    // The fixed seed gives the same 20000 inputs on every run, so a failure reproduces exactly.
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        std::string input = prefixes[random() % std::size(prefixes)];
        // Each input is a prefix followed by 0 to 23 random characters from the alphabet.
        const int length = static_cast<int>(random() % 24);
        for (int j = 0; j < length; ++j)
            input.push_back(alphabet[random() % alphabet.size()]);
        SCOPED_TRACE(input);
        // Odd iterations resolve against the base and even ones parse without a base.
        expect_round_trip(input, i % 2 ? &*base : nullptr);
        // The loop stops at the first failure so that one fault does not repeat thousands of times
        // in the output.
        if (testing::Test::HasFailure())
            return;
    }
}

} // namespace
