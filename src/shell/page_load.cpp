#include "shell/page_load.hpp"

#include "shell/deep_links.hpp"
#include "update/notices.hpp"

namespace roza_mirok {

void handle_page_load(platform::Window& window, platform::PageLoadEvent event, const url::Url& page) {
    if (event == platform::PageLoadEvent::started)
        return;
    const platform::App app = window.app();
    if (page.host() && *page.host() == helper_host && page.path() != entry_path)
        show_main_window(app);
    deliver_pending_link(app);
    update::replay_update_notice(app);
}

void show_main_window(const platform::App& app) {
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
