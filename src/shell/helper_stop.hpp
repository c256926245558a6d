// Stopping the helper when the application exits.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

// Takes the helper's child out of `Helper`, closes its standard input, gives it 3 s to end and
// kills it after that. Runs on the main thread, from the exit run event.
void stop_helper_at_exit(const platform::App& app);

} // namespace roza_mirok
