/*
 * Evaluates the moved script in window "main" if it exists and drops the result.
 */
#include "shell/page_events.hpp"

namespace roza_mirok {

void send_to_main(const platform::App& app, std::string script) {
    if (auto main = app.window("main"))
        (void)main->eval(std::move(script));
}

} // namespace roza_mirok
