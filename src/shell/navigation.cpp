#include "shell/navigation.hpp"

#include "shell/deep_links.hpp"
#include "shell/folders.hpp"
#include "shell/reveal.hpp"
#include "shell/supervision/helper.hpp"
#include "update/install.hpp"
#include "update/manual_check.hpp"

namespace roza_mirok {

namespace {

// The host names the command, compared exactly: a host the shell does not know, an empty host or
// none at all asks for the folder picker.
void run_page_command(const platform::App& app, const url::Url& target) {
    const std::string_view host = target.host() ? std::string_view(*target.host()) : std::string_view();
    if (host == "show-folder")
        show_folder(app, target);
    else if (host == "check-update")
        update::start_manual_check(app);
    else if (host == "install-update")
        update::install_update(app);
    else
        open_folder_dialog(app);
}

bool is_helper_origin(const platform::App& app, const url::Url& target) {
    // The origin is computed before the lock is taken, so the lock covers the comparison alone.
    const std::string origin = target.origin();
    auto& helper = app.state<Helper>();
    std::lock_guard lock(helper.url_lock);
    // Before the hand-over the helper has no address, and nothing is its origin.
    return !helper.url.empty() && origin == helper.url;
}

// Documents a frame may hold that come from no server: an empty one, the frame's own srcdoc, or
// data written into its address.
bool is_frame_document(const url::Url& target) {
    if (target.scheme() == "data")
        return true;
    return target.scheme() == "about" && (target.path() == "blank" || target.path() == "srcdoc");
}

} // namespace

platform::NavigationDecision filter_navigation(const platform::App& app, const url::Url& target,
                                               const platform::Navigation& navigation) {
    using platform::NavigationDecision;
    using platform::NavigationFrame;
    const std::string& scheme = target.scheme();
    if (scheme == command_scheme) {
        // The page stays where it is whatever the command did.
        run_page_command(app, target);
        return NavigationDecision::cancel;
    }
    if (scheme == "marrowkin" || scheme == "zadaridad") {
        handle_deep_link(app, target);
        return NavigationDecision::cancel;
    }
    if (scheme == platform::asset_scheme || is_helper_origin(app, target))
        return NavigationDecision::allow;
    if (navigation.frame == NavigationFrame::sub && is_frame_document(target))
        return NavigationDecision::allow;
    if (scheme != "http" && scheme != "https")
        return NavigationDecision::cancel;
    // A frame's own loads never open the browser: an embedded page would otherwise open it as it
    // loads, and every script the shell runs in the page would count as the user's doing. A link
    // the user follows is theirs in any frame.
    if (navigation.frame == NavigationFrame::unknown && !navigation.link_clicked)
        return NavigationDecision::ask_with_frame;
    if (navigation.frame == NavigationFrame::main || navigation.link_clicked)
        // The browser is started and left alone; a failure to start it has no one to tell.
        (void)app.open_url(target.href());
    return NavigationDecision::cancel;
}

} // namespace roza_mirok
