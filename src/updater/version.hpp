// Semantic versions (SemVer 2.0) as release manifests write them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;   // pre-release identifiers, empty when there is none
    std::vector<std::string> build; // build identifiers, empty when there is none
};

// Reads "major.minor.patch[-pre][+build]"; no leading "v" is accepted here.
std::expected<Version, std::string> parse_version(std::string_view text);

// Like parse_version, after removing any number of leading lower-case "v" characters.
std::expected<Version, std::string> parse_manifest_version(std::string_view text);

// The normal form: "major.minor.patch", then "-pre" and "+build" when present.
std::string to_string(const Version& version);

// SemVer 2.0 precedence, then the build parts compared the same way, no build part being the lowest.
// Identifiers equal as numbers but written differently ("07" and "7" in a build part) are ordered by
// their text, so that the order stays total and agrees with equality of every part.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
           a.build == b.build;
}

} // namespace updater
