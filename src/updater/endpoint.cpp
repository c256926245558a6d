/*
 * Turns an endpoint template into a request address by putting the settings' version, target, arch
 * and bundle type in place of their double-brace placeholders. Only the version is percent-encoded
 * before it goes in.
 */
#include "updater/endpoint.hpp"

#include <array>
#include <utility>

namespace updater {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    // Searching resumes after the inserted text, so a value that contains the placeholder is not
    // replaced again and the loop ends.
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

} // namespace

std::string percent_encode_version(std::string_view version) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : version) {
        auto c = static_cast<unsigned char>(ch);
        // For "1.0+b", "+" (0x2B) becomes "%2B": the high nibble 2 and the low nibble B index the
        // hex table.
        if (c < 0x20 || c >= 0x7F || c == '+') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string fill_placeholders(std::string_view endpoint, const Settings& settings) {
    std::string version = percent_encode_version(settings.current_version);
    const std::array<std::pair<std::string_view, std::string_view>, 4> values = {{
        {"current_version", version},
        {"target", settings.target},
        {"arch", settings.arch},
        {"bundle_type", settings.bundle_type},
    }};
    std::string url(endpoint);
    for (const auto& [name, value] : values)
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    for (const auto& [name, value] : values)
        replace_all(url, "{{" + std::string(name) + "}}", value);
    return url;
}

} // namespace updater
