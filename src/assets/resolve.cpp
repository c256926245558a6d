// The asset service's mapping from a web view's request path to a key of the store.
#include "assets/assets.hpp"
#include "url/url.hpp"

namespace assets {
namespace {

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
    std::string path = url::percent_decode(request_path);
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
