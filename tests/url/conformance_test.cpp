// Runs every case of the shared URL parsing data set: each input (with its base, if any) must
// parse, or fail, exactly as the data says, component by component.
#include "url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>

namespace {

std::string component_of(const url::Url& u, const std::string& name) {
    if (name == "href")
        return u.href();
    if (name == "origin")
        return u.origin();
    if (name == "protocol")
        return u.protocol();
    if (name == "username")
        return u.username();
    if (name == "password")
        return u.password();
    if (name == "host")
        return u.host_and_port();
    if (name == "hostname")
        return u.hostname();
    if (name == "port")
        return u.port_text();
    if (name == "pathname")
        return u.path();
    if (name == "search")
        return u.search();
    if (name == "hash")
        return u.hash();
    return "<unknown component " + name + ">";
}

TEST(UrlConformance, SharedParsingData) {
    std::ifstream file(MIROK_URL_TESTDATA);
    ASSERT_TRUE(file) << "cannot open " << MIROK_URL_TESTDATA;
    const auto data = nlohmann::json::parse(file);

    int cases = 0, passed = 0;
    for (const auto& entry : data) {
        if (!entry.is_object())
            continue; // comments
        ++cases;
        const std::string input = entry["input"];
        std::optional<url::Url> base;
        if (entry["base"].is_string()) {
            auto parsed_base = url::parse(entry["base"].get<std::string>());
            ASSERT_TRUE(parsed_base) << "base of case " << input << " does not parse";
            base = std::move(*parsed_base);
        }
        SCOPED_TRACE("input: " + input + (base ? "  base: " + base->href() : std::string()));
        const auto result = url::parse(input, base ? &*base : nullptr);

        bool ok = true;
        if (entry.value("failure", false)) {
            EXPECT_FALSE(result) << "parsed as " << result->href();
            ok = !result;
        } else if (!result) {
            ADD_FAILURE() << "failed: " << result.error().message;
            ok = false;
        } else {
            for (const char* name : {"href", "origin", "protocol", "username", "password", "host", "hostname",
                                     "port", "pathname", "search", "hash"}) {
                if (!entry.contains(name))
                    continue;
                const std::string expected = entry[name];
                const std::string actual = component_of(*result, name);
                EXPECT_EQ(actual, expected) << name;
                ok = ok && actual == expected;
            }
            // A successful parse must be stable: its href reads back as itself.
            const auto again = url::parse(result->href());
            EXPECT_TRUE(again && again->href() == result->href()) << "href does not re-parse to itself";
        }
        passed += ok ? 1 : 0;
    }
    std::cout << "URL parsing data: " << passed << " of " << cases << " cases pass\n";
    EXPECT_EQ(passed, cases);
    RecordProperty("passed", passed);
}

} // namespace
