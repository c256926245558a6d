#include "shell/window_events.hpp"

namespace roza_mirok {

// Dragging folders onto the window is not supported yet, so every event is ignored.
void handle_window_event(const platform::App& app, const platform::WindowEvent& event) {
    (void)app;
    (void)event;
}

} // namespace roza_mirok
