#include "assets/assets.hpp"

#include "assets/brotli.hpp"
#include "assets/embedded.hpp"

#include <algorithm>

namespace assets {

std::span<const Entry> entries() {
    return embedded::sorted_table();
}

std::optional<std::vector<std::uint8_t>> get(std::string_view key) {
    const auto table = embedded::sorted_table();
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const Entry& entry, std::string_view k) { return entry.key < k; });
    if (it == table.end() || it->key != key)
        return std::nullopt;
    return decompress(it->brotli);
}

std::string_view mime_type(std::string_view key) {
    if (key.ends_with(".html"))
        return "text/html";
    if (key.ends_with(".woff2"))
        return "font/woff2";
    if (key.ends_with(".txt"))
        return "text/plain";
    return "application/octet-stream";
}

std::span<const std::string_view> content_security_hashes(std::string_view) {
    return {};
}

std::span<const std::uint8_t> default_window_icon() {
    return embedded::window_icon_rgba();
}

} // namespace assets
