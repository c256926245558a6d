#include "shell/setup.hpp"

#include "shell/menu.hpp"
#include "shell/window_events.hpp"
#include "shell/windows.hpp"

namespace roza_mirok {

platform::Result<> setup_app(platform::App& app) {
    // The menu is in place before any window shows.
    if (auto done = app.set_menu(build_menu()); !done)
        return done;
    app.on_menu_event(handle_menu_event);

    if (auto splash = app.create_window(splash_window_settings()); !splash)
        return std::unexpected(splash.error());

    // "main" gets its filter and page-load hook at creation, before its first page is requested,
    // and exists before the helper-start thread begins, which looks it up.
    auto main = app.create_window(main_window_settings(app));
    if (!main)
        return std::unexpected(main.error());
    main->on_window_event([app](const platform::WindowEvent& event) { handle_window_event(app, event); });

    // HELPER-START THREAD: start a detached thread whose closure owns a copy of `app` and runs
    // run_helper_thread(app); it belongs here, after both windows exist and before the update loop.

    // UPDATE-LOOP THREAD: start a detached thread whose closure owns a copy of `app` and runs the
    // update loop; it belongs here, after the helper-start thread.

    return {};
}

} // namespace roza_mirok
