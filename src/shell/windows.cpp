/*
 * Fills window settings for the splash and main windows: each starts from window_builder, gets the
 * title, a centred position and the same background on window and webview, then its own size and
 * behaviour.
 */
#include "shell/windows.hpp"

#include "shell/navigation.hpp"
#include "shell/supervision/hand_over.hpp"

namespace roza_mirok {

platform::WindowSettings window_builder(std::string label, std::string page) {
    platform::WindowSettings builder;
    builder.label = std::move(label);
    builder.page = std::move(page);
    return builder;
}

platform::WindowSettings set_window_title(platform::WindowSettings builder) {
    builder.title = "Marrowkin";
    return builder;
}

platform::WindowSettings splash_window_settings() {
    auto w = set_window_title(window_builder("splash", "splash.html"));
    w.inner_size = {560, 340};
    w.resizable = false;
    w.decorations = false;
    w.always_on_top = true;
    w.window_background = background_colour;
    w.centered = true;
    w.webview_background = background_colour;
    return w;
}

platform::WindowSettings main_window_settings(const platform::App& app) {
    auto w = set_window_title(window_builder("main", "index.html"));
    w.inner_size = {1360, 860};
    w.min_inner_size = platform::Size{960, 600};
    // No setting here makes it visible later; showing it is left to the code that reveals the main
    // window.
    w.visible = false;
    w.window_background = background_colour;
    w.centered = true;
    w.webview_background = background_colour;
    w.on_navigation = [app](const url::Url& target, const platform::Navigation& navigation) {
        return filter_navigation(app, target, navigation);
    };
    // Passed as a plain function, unlike the navigation filter, which needs app captured.
    w.on_page_load = handle_page_load;
    return w;
}

} // namespace roza_mirok
