// Events of the main window (drag and drop of folders).
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

// Called on the main thread for every event of window "main".
void handle_window_event(const platform::App& app, const platform::WindowEvent& event);

} // namespace roza_mirok
