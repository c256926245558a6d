// The set-up hook: menu, windows and the background threads, once the event loop is ready.
#pragma once

#include "platform/app.hpp"

#include <functional>

namespace roza_mirok {

// The bodies of the two background threads that the hook starts, each on a detached thread that
// owns its own copy of the application handle. An empty one is not started (tests leave them out).
struct BackgroundThreads {
    std::function<void(platform::App)> helper_start;
    std::function<void(platform::App)> update_loop;
};

// The helper-start thread and the update loop of the running program.
BackgroundThreads default_background_threads();

// Returns the first error a step got from the platform, unchanged; later steps then do not run.
platform::Result<> setup_app(platform::App& app, const BackgroundThreads& threads);
platform::Result<> setup_app(platform::App& app);

} // namespace roza_mirok
