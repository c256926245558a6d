// The asset service's mapping from a web view's request path to a key of the store.
#include "assets/assets.hpp"

namespace assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool exists(const std::string& key) {
    for (const auto& entry : entries()) {
        if (entry.key == key)
            return true;
    }
    return false;
}

} // namespace

std::optional<std::string> resolve(std::string_view request_path) {
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
        if (exists(candidate))
            return candidate;
    }
    // Anything else the store does not hold is answered with the main page, as a single-page site would.
    if (exists("/index.html"))
        return "/index.html";
    return std::nullopt;
}

} // namespace assets
