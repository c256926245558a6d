// Until the page-load hook's library is built beside these tests, the reveal it provides is
// stood in for here with the same behaviour: show and focus a hidden "main", close "splash".
#include "shell/supervision/reveal.hpp"

namespace roza_mirok {

void show_main_window(const platform::App& app) {
    if (auto main = app.window("main")) {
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
