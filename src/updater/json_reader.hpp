// A JSON reader that keeps track of duplicate object members, which the plain parser would drop silently.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace updater {

struct JsonDocument {
    nlohmann::json value;
    // (JSON pointer of the object, member name) for every member that appeared more than once in an
    // object of the outer eight levels;
    // the value keeps the last occurrence.
    std::set<std::pair<std::string, std::string>> duplicates;

    bool has_duplicate(std::string_view object_pointer, std::string_view key) const {
        return duplicates.contains({std::string(object_pointer), std::string(key)});
    }
};

// Parses text as one JSON document; the error is the JSON reader's own description.
std::expected<JsonDocument, std::string> read_json(std::string_view text);

// Escapes a member name for use as one reference token of a JSON pointer.
std::string json_pointer_token(std::string_view key);

} // namespace updater
