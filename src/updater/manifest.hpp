// The release manifest that an update endpoint answers with.
#pragma once

#include "updater/json_reader.hpp"
#include "updater/version.hpp"

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Absent when the member is missing or null.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    // Set together when "platforms" is absent; ignored otherwise.
    std::optional<std::string> url;
    std::optional<std::string> signature;
    nlohmann::json raw;
};

// Judges a parsed document; the error says why it is not a valid release manifest.
std::expected<Manifest, std::string> read_manifest(const JsonDocument& doc);

// The package to fetch: the first of keys found in "platforms", or the top-level pair without "platforms".
std::expected<PlatformEntry, std::string> choose_package(const Manifest& manifest,
                                                         std::span<const std::string> keys);

} // namespace updater
