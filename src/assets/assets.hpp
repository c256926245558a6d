// The embedded pages, stored brotli-compressed in the program and decompressed on every get.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct Entry {
    std::string_view key;                 // "/index.html"
    std::span<const std::uint8_t> brotli; // the stored, compressed bytes
};

// The whole store, in key order; iterating it decompresses nothing.
std::span<const Entry> entries();

// Exact key look-up ("/index.html"); a fresh buffer of decompressed bytes on every call.
std::optional<std::vector<std::uint8_t>> get(std::string_view key);

// The asset service's path resolution: the request path of a web view's asset request
// ("index.html", "/", "splash", ...) to the key of the asset that answers it, or none.
std::optional<std::string> resolve(std::string_view request_path);

// The content type that the asset scheme answers with for a key.
std::string_view mime_type(std::string_view key);

// The content-security hashes recorded for a page: those for all pages and those for that page. The
// pages carry no inline-script hashes and the configuration sets no policy, so this is always empty.
std::span<const std::string_view> content_security_hashes(std::string_view page_key);

// The default window icon: 32 by 32 pixels of 8-bit red, green, blue and alpha, rows top to bottom,
// compiled into the program and referred to rather than copied.
inline constexpr int default_window_icon_size = 32;
std::span<const std::uint8_t> default_window_icon();

} // namespace assets
