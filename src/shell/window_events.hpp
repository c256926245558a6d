// Events of the main window: folders dragged onto it.
#pragma once

#include "page/message.hpp"
#include "platform/app.hpp"

#include <string>

namespace roza_mirok {

using page::DragOver;

// "window.dispatchEvent(new CustomEvent('mirok-drag', { detail: true }))" for a folder, the same
// with false otherwise.
std::string drag_event_script(DragOver over);

// Called on the main thread for every event of window "main". A drag that enters with a folder
// tells the page so; a drop hands the page its first folder; a drop without one and a drag that
// leaves tell the page that nothing droppable is over it any more.
void handle_window_event(const platform::App& app, const platform::WindowEvent& event);

} // namespace roza_mirok
