/*
 * Judges a parsed release manifest and picks the package to fetch. read_manifest rejects repeated
 * members using the duplicates the JSON reader recorded. It then reads the version from "version"
 * or "name", the optional notes, pub_date, url and signature, and either a map of platform entries
 * or, when "platforms" is absent or null, a required top-level url and signature. Each error
 * message names the field in backticks. choose_package then returns the first wanted platform key
 * that is present, or the top-level pair when there is no platforms map.
 */
#include "updater/manifest.hpp"

#include "updater/http.hpp"
#include "updater/rfc3339.hpp"

namespace updater {
namespace {

using json = nlohmann::json;

std::string backticked(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// A member that may be a string, null or absent; anything else is an error.
std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key,
                                                                       std::string_view label) {
    // Absent and null both give an empty optional; any other type fails with its JSON type name,
    // as in "invalid type: number, expected a string for `notes`".
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a string for " +
                               backticked(label));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<void, std::string> check_url(const std::string& url, std::string_view label) {
    // Checks only that the address is absolute, with a scheme and a host; the scheme itself is not
    // restricted here.
    if (auto ok = check_absolute_url(url); !ok)
        return std::unexpected("invalid value for " + backticked(label) + ": " + ok.error());
    return {};
}

std::expected<PlatformEntry, std::string> read_entry(const JsonDocument& doc, const json& value,
                                                     const std::string& key) {
    // For key "a/b" the label is "platforms.a/b" and the pointer is "/platforms/a~1b", escaped as
    // the reader builds its pointers so that has_duplicate can match.
    std::string label = "platforms." + key;
    if (!value.is_object())
        return std::unexpected("invalid type: " + std::string(value.type_name()) +
                               ", expected an object for " + backticked(label));
    std::string pointer = "/platforms/" + json_pointer_token(key);
    PlatformEntry entry;
    // url is handled before signature, so its errors are reported first.
    for (auto [member, out] : {std::pair{"url", &entry.url}, std::pair{"signature", &entry.signature}}) {
        // Checked before reading, since the value keeps only the last occurrence.
        if (doc.has_duplicate(pointer, member))
            return std::unexpected("duplicate field " + backticked(member) + " in " + backticked(label));
        auto it = value.find(member);
        if (it == value.end())
            return std::unexpected("missing field " + backticked(member) + " in " + backticked(label));
        if (!it->is_string())
            return std::unexpected("invalid type: " + std::string(it->type_name()) +
                                   ", expected a string for " + backticked(label + "." + member));
        *out = it->get<std::string>();
    }
    // Only the url is validated; the signature text is taken as it is.
    if (auto ok = check_url(entry.url, label + ".url"); !ok)
        return std::unexpected(ok.error());
    return entry;
}

} // namespace

std::expected<Manifest, std::string> read_manifest(const JsonDocument& doc) {
    const json& root = doc.value;
    if (!root.is_object())
        return std::unexpected("invalid type: " + std::string(root.type_name()) +
                               ", expected the release manifest to be an object");
    // "name" is another spelling of "version"; both together count as the same member twice.
    for (const char* key : {"version", "name", "notes", "pub_date", "platforms", "url", "signature"}) {
        // The root object's pointer is the empty string; a repeated "name" is reported as
        // `version`.
        if (doc.has_duplicate("", key))
            return std::unexpected("duplicate field " +
                                   backticked(std::string_view(key) == "name" ? "version" : key));
    }
    // {"version":"1","name":"1"} fails here even though neither member repeats.
    if (root.contains("version") && root.contains("name"))
        return std::unexpected("duplicate field " + backticked("version"));

    Manifest m;
    m.raw = root;
    // "name" is read only when "version" is absent.
    auto version_it = root.find("version");
    if (version_it == root.end())
        version_it = root.find("name");
    if (version_it == root.end())
        return std::unexpected("missing field " + backticked("version"));
    if (!version_it->is_string())
        return std::unexpected("invalid type: " + std::string(version_it->type_name()) +
                               ", expected a string for " + backticked("version"));
    auto version = parse_manifest_version(version_it->get_ref<const std::string&>());
    if (!version)
        return std::unexpected("invalid value for " + backticked("version") + ": " + version.error());
    m.version = std::move(*version);

    auto notes = optional_string(root, "notes", "notes");
    if (!notes)
        return std::unexpected(notes.error());
    m.notes = std::move(*notes);

    auto pub_date = optional_string(root, "pub_date", "pub_date");
    if (!pub_date)
        return std::unexpected(pub_date.error());
    // pub_date is judged only when it is present.
    if (*pub_date) {
        if (auto ok = check_rfc3339(**pub_date); !ok)
            return std::unexpected("invalid value for " + backticked("pub_date") + ": " + ok.error());
    }
    m.pub_date = std::move(*pub_date);

    auto url = optional_string(root, "url", "url");
    if (!url)
        return std::unexpected(url.error());
    // The top-level url is validated even when platforms exists and it will not be used.
    if (*url) {
        if (auto ok = check_url(**url, "url"); !ok)
            return std::unexpected(ok.error());
    }
    auto signature = optional_string(root, "signature", "signature");
    if (!signature)
        return std::unexpected(signature.error());

    auto platforms_it = root.find("platforms");
    // A null platforms member is treated as an absent one and falls through to the top-level pair.
    if (platforms_it != root.end() && !platforms_it->is_null()) {
        if (!platforms_it->is_object())
            return std::unexpected("invalid type: " + std::string(platforms_it->type_name()) +
                                   ", expected an object for " + backticked("platforms"));
        std::map<std::string, PlatformEntry> platforms;
        for (const auto& [key, value] : platforms_it->items()) {
            // Two entries under one key would leave it to chance which package is installed.
            if (doc.has_duplicate("/platforms", key))
                return std::unexpected("duplicate platform " + backticked(key) + " in " +
                                       backticked("platforms"));
            auto entry = read_entry(doc, value, key);
            if (!entry)
                return std::unexpected(entry.error());
            platforms.emplace(key, std::move(*entry));
        }
        m.platforms = std::move(platforms);
    } else {
        // Without platforms, both top-level members must be present.
        if (!*url)
            return std::unexpected(std::string("the `url` field was not set on the updater response"));
        if (!*signature)
            return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    }
    // Stored whenever present, also next to platforms.
    m.url = std::move(*url);
    m.signature = std::move(*signature);
    return m;
}

std::expected<PlatformEntry, std::string> choose_package(const Manifest& manifest,
                                                         std::span<const std::string> keys) {
    if (!manifest.platforms)
        return PlatformEntry{manifest.url.value_or(""), manifest.signature.value_or("")};
    // Keys are tried in the caller's order, and the first one present wins.
    for (const auto& key : keys) {
        if (auto it = manifest.platforms->find(key); it != manifest.platforms->end())
            return it->second;
    }
    // Keys a and b give ["a", "b"]; no keys give [].
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i)
        list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return std::unexpected("None of the fallback platforms `" + list +
                           "` were found in the response `platforms` object");
}

} // namespace updater
