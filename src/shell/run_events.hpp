// The run-event callback of the event loop.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

// Exit stops the helper; opened URLs go to the deep-link handling one by one; the rest is ignored.
void handle_run_event(const platform::App& app, const platform::RunEvent& event);

} // namespace roza_mirok
