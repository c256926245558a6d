/*
 * Tests release manifest reading in two stages. read_json turns text into a document that also
 * remembers duplicate keys. read_manifest maps that document onto a Manifest, with fixed error
 * wording for missing, duplicate, mistyped and invalid fields. choose_package then picks a
 * platform entry by the order of candidate keys, or uses the top-level url and signature when
 * platforms is null.
 */
#include "updater/json_reader.hpp"
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace {

// Stops at the first stage that fails. A JSON error gets the "JSON: " prefix, and a manifest error
// is passed through unchanged.
std::expected<updater::Manifest, std::string> read(std::string_view text) {
    auto doc = updater::read_json(text);
    if (!doc)
        return std::unexpected("JSON: " + doc.error());
    return updater::read_manifest(*doc);
}

// A platform entry with both required fields, reused to build larger manifests. No signature is
// verified in this file.
const std::string entry = R"({"url":"https://h/p.tar.gz","signature":"c2ln"})";

TEST(Manifest, RejectsInvalidManifestsWithTheirReason) {
    struct Case {
        std::string json;
        std::string error; // exact when it does not end in "*", else a prefix
    };
    // "name" counts as the same field as "version", so version plus name, or name twice, reports a
    // duplicate `version`. Errors inside platforms carry a path such as `platforms.a`. A null url,
    // signature and platforms are all treated as missing, so the url error comes first.
    const Case cases[] = {
        {R"({"url":"https://h/p","signature":"s"})", "missing field `version`"},
        {R"({"version":"0.2.0","name":"0.2.0","url":"https://h/p","signature":"s"})",
         "duplicate field `version`"},
        {R"({"version":"0.2.0","version":"0.2.1","url":"https://h/p","signature":"s"})",
         "duplicate field `version`"},
        {R"({"name":"0.2.0","name":"0.2.0","url":"https://h/p","signature":"s"})",
         "duplicate field `version`"},
        {R"({"version":"0.2.0","url":"https://h/p","signature":"s","signature":"t"})",
         "duplicate field `signature`"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + entry + R"(,"linux-x86_64":)" + entry + "}}",
         "duplicate platform `linux-x86_64` in `platforms`"},
        {R"({"version":"0.2.0","platforms":{"a":{"url":"https://h/p","url":"https://h/q","signature":"s"}}})",
         "duplicate field `url` in `platforms.a`"},
        {R"({"version":2,"url":"https://h/p","signature":"s"})",
         "invalid type: number, expected a string for `version`"},
        {R"({"version":"0.2","url":"https://h/p","signature":"s"})", "invalid value for `version`: *"},
        {R"({"version":"0.2.0","notes":5,"url":"https://h/p","signature":"s"})", "invalid type: number*"},
        {R"({"version":"0.2.0","pub_date":"2024-13-01T00:00:00Z","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: the month is out of range"},
        {R"({"version":"0.2.0","pub_date":"2024-05-01","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: *"},
        {R"({"version":"0.2.0","pub_date":"2024-05-01 10:00:00Z","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: *"},
        {R"({"version":"0.2.0","pub_date":"2023-02-29T10:00:00Z","url":"https://h/p","signature":"s"})",
         "invalid value for `pub_date`: the day is out of range"},
        {R"({"version":"0.2.0","pub_date":false,"url":"https://h/p","signature":"s"})",
         "invalid type: boolean*"},
        {R"({"version":"0.2.0","platforms":[],"url":"https://h/p","signature":"s"})", "invalid type: array*"},
        {R"({"version":"0.2.0","platforms":{"a":{"url":"https://h/p"}}})",
         "missing field `signature` in `platforms.a`"},
        {R"({"version":"0.2.0","platforms":{"a":{"signature":"s","url":7}}})", "invalid type: number*"},
        {R"({"version":"0.2.0","platforms":{"a":{"signature":"s","url":"not an address"}}})",
         "invalid value for `platforms.a.url`: *"},
        {R"({"version":"0.2.0","platforms":{"a":"https://h/p"}})", "invalid type: string*"},
        {R"({"version":"0.2.0"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"https://h/p"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":null,"signature":null,"platforms":null})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"relative/path","signature":"s"})", "invalid value for `url`: *"},
        {R"({"version":"0.2.0","url":"https://h/p","signature":["s"]})", "invalid type: array*"},
        {R"(["0.2.0"])", "invalid type: array, expected the release manifest to be an object"},
        {R"("0.2.0")", "invalid type: string*"},
    };
    // A trailing '*' marks a prefix. It is cut off and matched with starts_with, so "invalid type:
    // number*" accepts any message that begins "invalid type: number". Any other expected error
    // must match the whole message.
    for (const auto& c : cases) {
        auto m = read(c.json);
        ASSERT_FALSE(m) << c.json;
        if (c.error.ends_with('*'))
            EXPECT_TRUE(m.error().starts_with(c.error.substr(0, c.error.size() - 1))) << c.json << "\n"
                                                                                      << m.error();
        else
            EXPECT_EQ(m.error(), c.error) << c.json;
    }
}

TEST(Manifest, ReadsValidManifests) {
    // The version "vv0.2.0" is read back as 0.2.0, while pub_date keeps the exact text with its
    // fraction and offset. The unknown members "extra" and "other" are ignored.
    auto full = read(
        R"({"version":"vv0.2.0","notes":"fixes","pub_date":"2024-05-01T12:30:00.25+02:00",)"
        R"("platforms":{"linux-x86_64":)" +
        entry + R"(,"darwin-aarch64":{"url":"https://h/mac","signature":"x","extra":1}},"other":[1,1]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(updater::to_string(full->version), "0.2.0");
    EXPECT_EQ(full->notes, "fixes");
    EXPECT_EQ(full->pub_date, "2024-05-01T12:30:00.25+02:00");
    ASSERT_TRUE(full->platforms);
    EXPECT_EQ(full->platforms->size(), 2u);

    // "name" stands in for "version", and null notes, pub_date and platforms count as absent. The
    // duplicate "x" inside the ignored member does not fail the read.
    auto bare = read(R"({"name":"0.2.0","notes":null,"pub_date":null,"platforms":null,)"
                     R"("url":"https://h/p","signature":"s","ignored":{"x":1,"x":2}})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->platforms);
    EXPECT_EQ(bare->url, "https://h/p");
    EXPECT_EQ(bare->signature, "s");

    // Duplicates in members nobody reads are left alone, as those members are.
    EXPECT_TRUE(read(R"({"version":"0.2.0","url":"https://h/p","signature":"s","x":1,"x":2})"));
    // A leap second at the end of the day, lowercase 't' and 'z', and a negative offset are all
    // accepted.
    for (const char* date : {"2024-02-29T23:59:60Z", "1985-04-12t23:20:50.52z", "1996-12-19T16:39:57-08:00"})
        EXPECT_TRUE(
            read(std::string(R"({"version":"0.2.0","url":"https://h/p","signature":"s","pub_date":")") +
                 date + "\"}"))
            << date;
}

// Second 60 is accepted only when the time, converted to UTC, is 23:59 of its day. For example,
// 05:29:60+05:30 is 23:59:60 UTC on the day before, so it is accepted. 23:59:60+01:00 is 22:59
// UTC, and 15:59:60-07:59 is 23:58 UTC, so both are refused.
TEST(Manifest, AcceptsLeapSecondsOnlyAtTheEndOfTheUtcDay) {
    struct Case {
        const char* date;
        bool valid;
    };
    const Case cases[] = {
        {"1990-12-31T23:59:60Z", true},
        {"1990-12-31T15:59:60-08:00", true},
        {"1990-12-31T23:59:60.5z", true},
        {"1991-01-01T05:29:60+05:30", true}, // the UTC day before ends at this moment
        {"1990-12-31T23:59:60-00:00", true},
        {"1998-12-31T22:59:60Z", false},
        {"1998-12-31T23:58:60Z", false},
        {"1998-12-31T23:59:60+01:00", false}, // 22:59 UTC
        {"1990-12-31T15:59:60-07:59", false},
        {"1990-12-31T00:00:60Z", false},
        {"1990-12-31T23:59:61Z", false},
    };
    for (const auto& c : cases) {
        auto m = read(std::string(R"({"version":"0.2.0","url":"https://h/p","signature":"s","pub_date":")") +
                      c.date + "\"}");
        EXPECT_EQ(bool(m), c.valid) << c.date;
        // Whatever the reason, a rejected date is reported as an invalid pub_date value.
        if (!m) {
            EXPECT_TRUE(m.error().starts_with("invalid value for `pub_date`: ")) << m.error();
        }
    }
}

// choose_package tries the keys in the order given and takes the first one present, whatever order
// the JSON uses. In the third case the plain entry comes first, yet the app entry wins. An empty
// platforms object is an error that lists the candidates; it does not fall back to the top-level
// url. Only a null platforms falls back.
TEST(Manifest, ChoosesThePlatformEntryByKeyOrder) {
    const std::vector<std::string> keys = {"linux-x86_64-app", "linux-x86_64"};
    auto entry_for = [](const char* key, const char* url) {
        return "\"" + std::string(key) + R"(":{"url":")" + url + R"(","signature":"s"})";
    };
    struct Case {
        std::string platforms;
        std::string url_or_error;
    };
    const Case cases[] = {
        {entry_for("linux-x86_64", "https://h/plain"), "https://h/plain"},
        {entry_for("linux-x86_64-app", "https://h/app"), "https://h/app"},
        {entry_for("linux-x86_64", "https://h/plain") + "," + entry_for("linux-x86_64-app", "https://h/app"),
         "https://h/app"},
        {entry_for("darwin-aarch64-app", "https://h/mac") + "," +
             entry_for("windows-x86_64", "https://h/win"),
         "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the "
         "response "
         "`platforms` object"},
        {"", "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the "
             "response "
             "`platforms` object"},
    };
    for (const auto& c : cases) {
        auto m = read(R"({"version":"0.2.0","url":"https://h/top","signature":"t","platforms":{)" +
                      c.platforms + "}}");
        ASSERT_TRUE(m) << m.error();
        auto chosen = updater::choose_package(*m, keys);
        EXPECT_EQ(chosen ? chosen->url : chosen.error(), c.url_or_error) << c.platforms;
    }
    auto top = read(R"({"version":"0.2.0","url":"https://h/top","signature":"t","platforms":null})");
    ASSERT_TRUE(top);
    auto chosen = updater::choose_package(*top, keys);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->url, "https://h/top");
    EXPECT_EQ(chosen->signature, "t");
}

TEST(JsonReader, ReportsTheReadersOwnErrorForText) {
    // The inputs are empty text, prose, a truncated object, two top-level values and a trailing
    // comma. Each must give an error naming a parse error.
    for (const char* text : {"", "not json", "{\"version\":", "{} {}", "{\"a\":1,}"}) {
        auto doc = updater::read_json(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_NE(doc.error().find("parse error"), std::string::npos) << doc.error();
    }
}

} // namespace

namespace {

// 200000 nested arrays must parse. The nested objects each hold "a" twice: the first "a" is 1 and
// the second wraps the next level. has_duplicate takes a JSON Pointer to an object and a key name.
TEST(JsonReader, SurvivesDeepNestingAndFlagsDuplicatesWhereTheyMatter) {
    // A hostile endpoint must not crash the reader with depth.
    std::string deep(200'000, '[');
    deep += std::string(200'000, ']');
    EXPECT_TRUE(updater::read_json(deep));
    std::string deep_objects;
    for (int i = 0; i < 100'000; ++i)
        deep_objects += R"({"a":1,"a":)";
    // The innermost value is 0, followed by one closing brace for each opened object.
    deep_objects += "0" + std::string(100'000, '}');
    auto doc = updater::read_json(deep_objects);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->has_duplicate("", "a"));
    EXPECT_TRUE(doc->has_duplicate("/a", "a"));

    auto nested = updater::read_json(R"({"platforms":{"k~/x":{"url":1,"url":2}},"list":[{"b":1,"b":2}]})");
    ASSERT_TRUE(nested);
    // The key "k~/x" is reached with JSON Pointer escaping, where '~' becomes ~0 and '/' becomes
    // ~1. An array element is addressed by its index, as in /list/0. "platforms" appears once at
    // the root, so it is not a duplicate.
    EXPECT_TRUE(nested->has_duplicate("/platforms/k~0~1x", "url"));
    EXPECT_TRUE(nested->has_duplicate("/list/0", "b"));
    EXPECT_FALSE(nested->has_duplicate("", "platforms"));
}

} // namespace
