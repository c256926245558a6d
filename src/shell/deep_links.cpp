/*
 * Turns deep-link URLs into routes and queues them for the helper's page. deep_link_route checks
 * the host, strips leading slashes from the path and limits each part's length and characters.
 * handle_deep_link stores an accepted route under the helper's pending lock, replacing any earlier
 * one, and releases the lock before calling deliver_pending_link.
 */
#include "shell/deep_links.hpp"

#include "page/message.hpp"
#include "shell/supervision/hand_over.hpp"
#include "shell/supervision/helper.hpp"

#include <algorithm>

namespace roza_mirok {

namespace {

constexpr std::size_t open_path_max = 200;
constexpr std::size_t fragment_max = 1000;
constexpr std::size_t name_max = 100;

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of(std::string_view text, std::string_view extra) {
    return std::ranges::all_of(
        text, [extra](char c) { return is_alnum(c) || extra.find(c) != std::string_view::npos; });
}

} // namespace

bool fragment_has_bad_char(std::string_view text) {
    return !all_of(text, "%-_.~=&?:/+");
}

std::optional<std::string> deep_link_route(const url::Url& link) {
    if (!link.host())
        return std::nullopt;
    const std::string& host = *link.host();
    std::string full_path = link.path();
    std::string_view path = full_path;
    // find_first_not_of gives npos for a path of slashes only; min clamps it to the size, so "///"
    // becomes empty and is rejected below.
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));

    if (host == "open") {
        if (path.empty() || path.size() > open_path_max || !all_of(path, "%._-"))
            return std::nullopt;
        // A missing fragment counts as empty, so a path of docs becomes "open/docs#" with the
        // separator still present.
        std::string_view fragment = link.fragment() ? std::string_view(*link.fragment()) : std::string_view();
        if (fragment.size() > fragment_max || fragment_has_bad_char(fragment))
            return std::nullopt;
        return "open/" + std::string(path) + "#" + std::string(fragment);
    }
    if (host == "reset" || host == "invite") {
        if (path.empty() || path.size() > name_max || !all_of(path, "_-"))
            return std::nullopt;
        return host + "/" + std::string(path);
    }
    return std::nullopt;
}

std::string link_event_script(std::string_view route) {
    return page::script(page::Link{route});
}

void handle_deep_link(const platform::App& app, const url::Url& link) {
    auto route = deep_link_route(link);
    if (!route)
        return;
    {
        auto& helper = app.state<Helper>();
        std::lock_guard lock(helper.pending_lock);
        helper.pending = std::move(*route);
    }
    deliver_pending_link(app);
}

} // namespace roza_mirok
