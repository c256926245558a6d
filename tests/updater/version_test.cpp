#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace {

using updater::compare;
using updater::parse_manifest_version;
using updater::parse_version;

TEST(Version, OrdersBySemverPrecedenceThenBuild) {
    // Each row: a < b.
    const std::pair<const char*, const char*> ascending[] = {
        {"0.1.4", "0.1.5-beta.1"},
        {"0.1.4-rc.1", "0.1.4"},
        {"0.1.4", "0.1.4+7"},
        {"0.1.4", "0.1.10"},
        {"0.1.9", "0.1.10"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-1", "1.0.0-a"},
        {"1.0.0-Z", "1.0.0-a"},
        {"1.0.0+1", "1.0.0+a"},
        {"1.0.0+7", "1.0.0+7.1"},
        {"1.0.0+9", "1.0.0+10"},
        {"1.0.0-rc.1+999", "1.0.0"},
        {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"},
    };
    for (auto [a, b] : ascending) {
        auto va = parse_version(a);
        auto vb = parse_version(b);
        ASSERT_TRUE(va && vb) << a << " " << b;
        EXPECT_EQ(compare(*va, *vb), std::strong_ordering::less) << a << " < " << b;
        EXPECT_EQ(compare(*vb, *va), std::strong_ordering::greater) << b << " > " << a;
    }
    EXPECT_EQ(compare(*parse_version("1.2.3-x.7+b.1"), *parse_version("1.2.3-x.7+b.1")),
              std::strong_ordering::equal);
}

TEST(Version, ReadsOnlyValidSemverAndWritesItsNormalForm) {
    const std::pair<const char*, const char*> valid[] = {
        {"0.1.4", "0.1.4"},
        {"v0.2.0", "0.2.0"},
        {"vv0.2.0", "0.2.0"},
        {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
        {"1.2.3+001", "1.2.3+001"},
        {"1.2.3-a-b--c", "1.2.3-a-b--c"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
    };
    for (auto [text, normal] : valid) {
        auto v = parse_manifest_version(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        EXPECT_EQ(updater::to_string(*v), normal);
    }
    const char* invalid[] = {
        "",       "v",      "V1.2.3",   "1.2",        "1.2.3.4",   "01.2.3",
        "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a_b", " 1.2.3",
        "1.2.3 ", "1.-2.3", "+1.2.3",   "1.2.3-é",    "1..3",      "18446744073709551616.0.0"};
    for (const char* text : invalid)
        EXPECT_FALSE(parse_manifest_version(text)) << '"' << text << '"';
    // A "v" is taken off manifest versions only, never off a signed version field.
    EXPECT_FALSE(parse_version("v0.2.0"));
}

} // namespace
