/*
 * Tests the UTF-8 helpers: is_valid_utf8 and to_utf8_lossy run over one table, so validity and
 * repair must agree, and trim_white_space runs on ASCII and non-ASCII white space at each end.
 */
#include "shell/supervision/text.hpp"

#include <gtest/gtest.h>

using namespace roza_mirok;

TEST(Utf8, ValidityAndRepairAgree) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    // U+FFFD in UTF-8, the mark that the repair puts in.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + fffd + "b"},
        {"\xC3", false, fffd}, // truncated at the end
        {"\xE2\x82"
         "x",
         false, fffd + "x"},                                    // one mark for the maximal part
        {"\xC0\xAF", false, fffd + fffd},                       // overlong form
        {"\xED\xA0\x80", false, fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"0123456789abcdef\x80", false, "0123456789abcdef" + fffd},
    };
    // Each case checks both functions, with the input printed on failure.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.repaired) << c.bytes;
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    // Removes every ASCII white space character, including vertical tab and form feed, from the
    // ends only.
    EXPECT_EQ(trim_white_space(" \t\n/usr/bin:/bin\r\n\v\f"), "/usr/bin:/bin");
    EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80/a b\xE2\x80\xA8\xC2\x85"), "/a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B/x"), "\xE2\x80\x8B/x"); // zero width space is not white space
    // A string of nothing but white space trims to empty.
    EXPECT_EQ(trim_white_space(" \xE2\x80\x8A "), "");
}
