/*
 * Assembles the builder with its plugins, its shared Helper and Updates state and its setup hook,
 * then builds and runs it. A failed build gives status 101.
 */
#include "shell/start.hpp"

#include "shell/run_events.hpp"
#include "shell/setup.hpp"
#include "shell/supervision/helper.hpp"
#include "update/updates.hpp"

namespace roza_mirok {

platform::Builder make_builder(BackgroundThreads threads, UpdateSetup updates, update::LineSink lines) {
    platform::Builder builder;
    builder.plugin(platform::Plugin::dialog).plugin(platform::Plugin::updater);
    builder.manage(std::make_shared<Helper>());
    builder.manage(std::make_shared<update::Updates>(std::move(updates.settings), std::move(updates.install),
                                                     std::move(lines)));
    // The hook captures threads by copy, so the thread bodies are still held when the platform
    // later calls setup.
    builder.setup_hook([threads](platform::App& app) { return setup_app(app, threads); });
    return builder;
}

int run_app(const BuildFn& build, const ContextFn& make_context, BackgroundThreads threads,
            UpdateSetup updates, update::LineSink lines) {
    // lines is copied rather than moved, because the failure message below still writes to it.
    platform::Builder builder = make_builder(std::move(threads), std::move(updates), lines);
    auto runner = build(std::move(builder), make_context());
    if (!runner) {
        lines("Marrowkin could not start: " + runner.error().message);
        return 101;
    }
    return (*runner)->run(handle_run_event);
}

} // namespace roza_mirok
