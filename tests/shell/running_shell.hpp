// The shell's start-up run against the testing platform, on a main thread of its own.
#pragma once

#include "shell/start.hpp"
#include "support/running_app.hpp"
#include "update/updates.hpp"

namespace roza_mirok::test {

class RunningShell : public mirok_test::RunningApp {
  public:
    // The background threads are left out unless a test asks for them.
    explicit RunningShell(platform::testing::Options options = {}, BackgroundThreads threads = {})
        : RunningApp(
              [threads = std::move(threads)](const Build& build, const Lines& lines) {
                  return run_app(
                      build, [] { return platform::Context{}; }, threads, {}, lines);
              },
              std::move(options)) {
        if (ready()) {
            // Update checks that a test starts fail at once, without a request: no endpoint is configured.
            auto& updates = app().state<update::Updates>();
            std::lock_guard lock(updates.settings_lock);
            updates.settings = [] { return updater::Settings{}; };
        }
    }
};

} // namespace roza_mirok::test
