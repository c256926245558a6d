#include "shell/setup.hpp"

#include "shell/menu.hpp"
#include "shell/supervision/helper_start.hpp"
#include "shell/window_events.hpp"
#include "shell/windows.hpp"
#include "update/schedule.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace roza_mirok {

namespace {

void start_detached(const std::function<void(platform::App)>& body, const platform::App& app) {
    if (!body)
        return;
    // A thread that cannot be started ends the application; the exception must not cross the
    // platform's C callbacks on its way out.
    try {
        std::thread([body, app] { body(app); }).detach();
    } catch (const std::system_error& error) {
        platform::fatal(std::string("cannot start a thread: ") + error.what());
    }
}

} // namespace

BackgroundThreads default_background_threads() {
    return BackgroundThreads{.helper_start = run_helper_thread, .update_loop = [](platform::App app) {
                                 update::run_update_loop(std::move(app));
                             }};
}

platform::Result<> setup_app(platform::App& app) {
    return setup_app(app, default_background_threads());
}

platform::Result<> setup_app(platform::App& app, const BackgroundThreads& threads) {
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

    // The helper-start thread looks up "main", so it starts only now that both windows exist.
    start_detached(threads.helper_start, app);
    start_detached(threads.update_loop, app);

    return {};
}

} // namespace roza_mirok
