#include "shell/page_load.hpp"

#include "page/message.hpp"
#include "shell/deep_links.hpp"
#include "shell/helper.hpp"
#include "shell/supervision/helper_start.hpp"
#include "update/notices.hpp"

namespace roza_mirok {

namespace {

bool is_helper_page(const url::Url& page) {
    return page.host() && *page.host() == helper_host;
}

// The helper's page failed to load while the user still sees only the splash: without this the
// splash would stay for ever, since no helper page will ever finish loading. Once the main window
// has been revealed, a failed load is the page's business.
void show_hand_over_failure(const platform::App& app) {
    auto main = app.window("main");
    if (!main)
        return;
    auto visible = main->is_visible();
    if (visible && !*visible)
        show_failure_page(app, helper_page_did_not_load);
}

// The embedded page shows the failure message again after it loads anew (a reload), since the
// message lives in the page only.
void replay_failure(const platform::App& app, const url::Url& page) {
    if (page.scheme() != platform::asset_scheme || page.path() != "/index.html")
        return;
    std::optional<std::string> failure;
    {
        auto& helper = app.state<Helper>();
        std::lock_guard lock(helper.failure_lock);
        failure = helper.failure;
    }
    if (failure)
        page::send_to_main(app, page::Failure{*failure});
}

} // namespace

void handle_page_load(platform::Window& window, platform::PageLoadEvent event, const url::Url& page) {
    if (event == platform::PageLoadEvent::started)
        return;
    const platform::App app = window.app();
    if (event == platform::PageLoadEvent::failed) {
        if (is_helper_page(page))
            show_hand_over_failure(app);
        return;
    }
    if (app.state<Helper>().entry.stage() == EntryWatch::Stage::giving_up) {
        // The entry page's bound has passed and the embedded page is on its way; a helper page
        // that still finishes before it is replaced at once.
        if (!is_helper_page(page))
            show_failure_page(app, helper_page_did_not_load);
    } else {
        if (is_helper_page(page) && page.path() != entry_path)
            show_main_window(app);
        replay_failure(app, page);
    }
    deliver_pending_link(app);
    update::replay_update_notice(app);
}

void show_main_window(const platform::App& app) {
    // Revealed, on a helper page or on the failure page: the entry page's bound no longer applies.
    app.state<Helper>().entry.end();
    if (auto main = app.window("main")) {
        // A failed query counts as visible: better a window left as it is than one that takes
        // the focus on every load.
        auto visible = main->is_visible();
        if (visible && !*visible) {
            (void)main->show();
            (void)main->focus();
        }
    }
    if (auto splash = app.window("splash"))
        (void)splash->close();
}

} // namespace roza_mirok
