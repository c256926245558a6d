/*
 * Checks how endpoint URL templates are filled from Settings. Placeholders are replaced whether
 * written with plain braces or with percent-encoded braces, and a URL with no placeholders passes
 * through unchanged. The version's '+' shows up as %2B wherever the version is inserted.
 */
#include "updater/endpoint.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Endpoint, FillsEncodedAndPlainPlaceholders) {
    updater::Settings s;
    s.current_version = "0.1.4+build.7";
    s.target = "linux";
    s.arch = "x86_64";
    s.bundle_type = "app";
    EXPECT_EQ(
        updater::fill_placeholders(
            "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/latest.json"
            "?v={{current_version}}&t={{target}}&a={{arch}}&k={{bundle_type}}&k2=%7B%7Bbundle_type%7D%7D",
            s),
        "https://h/linux/x86_64/0.1.4%2Bbuild.7/latest.json?v=0.1.4%2Bbuild.7&t=linux&a=x86_64&k=app&k2=app");
    EXPECT_EQ(updater::fill_placeholders("https://h/download/latest.json", s),
              "https://h/download/latest.json");
}

TEST(Endpoint, PercentEncodesTheVersionAsTheUpdateHostExpects) {
    EXPECT_EQ(updater::percent_encode_version("0.1.4"), "0.1.4");
    EXPECT_EQ(updater::percent_encode_version("1.0.0-rc.1+a"), "1.0.0-rc.1%2Ba");
    // The length 8 is given so the embedded 0x01 byte is kept. Space, '/' and '?' stay as they
    // are, while control bytes, 0x7f and high bytes become uppercase %XX escapes.
    EXPECT_EQ(updater::percent_encode_version(std::string("a\x01\x7f\xc3\xa9 /?", 8)), "a%01%7F%C3%A9 /?");
}

} // namespace
