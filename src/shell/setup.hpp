// The set-up hook: menu, windows and the background threads, once the event loop is ready.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

// Returns the first error a step got from the platform, unchanged; later steps then do not run.
platform::Result<> setup_app(platform::App& app);

} // namespace roza_mirok
