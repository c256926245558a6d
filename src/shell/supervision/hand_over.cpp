#include "shell/supervision/hand_over.hpp"

#include "page/message.hpp"
#include "shell/supervision/helper.hpp"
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

std::string failure_script(std::string_view message) {
    return page::script(page::Failure{message});
}

void show_failure_page(const platform::App& app, std::string_view message) {
    {
        auto& helper = app.state<Helper>();
        std::lock_guard lock(helper.failure_lock);
        helper.failure = std::string(message);
    }
    page::send_to_main(app, page::Failure{message});
    show_main_window(app);
}

void deliver_pending_link(const platform::App& app) {
    auto main = app.window("main");
    if (!main)
        return;
    auto& helper = app.state<Helper>();
    std::string helper_url;
    {
        std::lock_guard lock(helper.url_lock);
        helper_url = helper.url;
    }
    if (helper_url.empty())
        return;
    auto address = main->url();
    if (!address)
        return;
    auto page = url::parse(*address);
    if (!page || page->origin() != helper_url || page->path() == entry_path)
        return;
    std::optional<std::string> route;
    {
        std::lock_guard lock(helper.pending_lock);
        route.swap(helper.pending);
    }
    if (route)
        (void)main->eval(page::script(page::Link{*route}));
}

void watch_entry_page(const platform::App& app, os::TimePoint deadline, os::Clock& clock) {
    if (app.state<Helper>().entry.wait_until(deadline, clock))
        return;
    // The main thread decides, where page loads are reported: a helper page that finished loading
    // before it looks has revealed the main window, and nothing more happens.
    (void)app.post([app] { give_up_on_entry_page(app); });
}

void give_up_on_entry_page(const platform::App& app) {
    auto& watch = app.state<Helper>().entry;
    if (watch.stage() != EntryWatch::Stage::waiting)
        return;
    auto main = app.window("main");
    if (!main)
        return show_failure_page(app, helper_page_did_not_load); // closes the splash all the same
    // A failed query counts as visible, as for the reveal itself.
    auto visible = main->is_visible();
    if (!visible || *visible) {
        watch.end();
        return;
    }
    watch.give_up();
    // The entry page may still be loading, and may never finish: a script would wait for that
    // load. Once the embedded page has loaded in its place, the page-load hook shows the message
    // there.
    (void)main->navigate(std::string(platform::asset_scheme) + "://localhost/index.html");
}

} // namespace roza_mirok
