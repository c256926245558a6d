#include "shell/navigation.hpp"

#include "shell/helper.hpp"

namespace roza_mirok {

// Keeps the embedded pages and the helper's own origin in the window and refuses everything else.
// The page commands, in-page deep links and outside links are not handled yet: until they are,
// such navigations are cancelled like any other foreign address.
bool filter_navigation(const platform::App& app, const url::Url& target) {
    if (target.scheme() == platform::asset_scheme)
        return true;
    // The origin is computed before the lock is taken, so the lock covers the comparison alone.
    const std::string origin = target.origin();
    auto& helper = app.state<Helper>();
    std::lock_guard lock(helper.url_lock);
    return !helper.url.empty() && origin == helper.url;
}

} // namespace roza_mirok
