// Start-up: the application put together on the platform, built, and run.
#pragma once

#include "platform/app.hpp"
#include "shell/setup.hpp"
#include "update/updates.hpp"

#include <functional>
#include <memory>

namespace roza_mirok {

using BuildFn =
    std::function<platform::Result<std::unique_ptr<platform::Runner>>(platform::Builder, platform::Context)>;
using ContextFn = std::function<platform::Context()>;

// What the program's main hands the update service: where checks look, and how an install reaches
// the installed tree. Left empty, checks fail for want of an endpoint and installs find no tree.
struct UpdateSetup {
    update::SettingsSource settings;
    update::InstallSetup install;
};

// The dialog and updater plugins, an empty `Helper`, `Updates` made from the update setup, and the
// set-up hook. `lines` receives the update service's lines.
platform::Builder make_builder(BackgroundThreads threads = default_background_threads(),
                               UpdateSetup updates = {},
                               update::LineSink lines = update::write_to_standard_error);

// Builds the application with `build` from the builder and the context and runs its event loop
// until the application exits; returns the exit status. When the build fails: "Marrowkin could
// not start: {error}" and status 101. The program's own lines (that one and the update service's)
// go to `lines`: standard error in the program, a record in tests.
int run_app(const BuildFn& build, const ContextFn& make_context,
            BackgroundThreads threads = default_background_threads(), UpdateSetup updates = {},
            update::LineSink lines = update::write_to_standard_error);

} // namespace roza_mirok
