// The shell's start-up run against the testing platform, on a main thread of its own.
#pragma once

#include "platform/testing/testing.hpp"
#include "shell/start.hpp"
#include "support/recorder.hpp"
#include "update/updates.hpp"

#include <future>
#include <thread>

namespace roza_mirok::test {

class RunningShell {
  public:
    // The background threads are left out unless a test asks for them.
    explicit RunningShell(platform::testing::Options options = {}, BackgroundThreads threads = {})
        : m_threads(std::move(threads)) {
        std::promise<std::shared_ptr<platform::testing::MemoryBackend>> built;
        auto backend = built.get_future();
        auto record = [lines = m_lines](std::string_view line) { lines->add(std::string(line)); };
        if (!options.standard_error)
            options.standard_error = record;
        m_main = std::thread([this, options, record, &built]() mutable {
            m_exit_code = run_app(
                [&](platform::Builder builder,
                    platform::Context context) -> platform::Result<std::unique_ptr<platform::Runner>> {
                    auto runner = platform::testing::build(std::move(builder), std::move(context), options);
                    built.set_value(runner ? (*runner)->backend() : nullptr);
                    if (!runner)
                        return std::unexpected(runner.error());
                    return std::move(*runner);
                },
                [] { return platform::Context{}; }, m_threads, {}, record);
        });
        m_backend = backend.get();
        m_ready = m_backend && m_backend->wait_until_ready();
        if (m_ready) {
            // Update checks that a test starts fail at once, without a request: no endpoint is configured.
            auto& updates = app().state<update::Updates>();
            std::lock_guard lock(updates.settings_lock);
            updates.settings = [] { return updater::Settings{}; };
        }
    }
    ~RunningShell() { stop(); }
    RunningShell(const RunningShell&) = delete;
    RunningShell& operator=(const RunningShell&) = delete;

    // True once the set-up hook has run and the ready event was delivered.
    bool ready() const { return m_ready; }
    platform::testing::MemoryBackend& backend() { return *m_backend; }
    platform::App app() { return platform::App(m_backend); }
    // The lines the shell and the platform would have written to standard error, oldest first.
    std::vector<std::string> error_lines() const { return m_lines->items(); }

    // Ends the application with the code and returns what the start-up function returned.
    int stop(int code = 0) {
        if (m_main.joinable()) {
            if (m_backend)
                m_backend->exit(code);
            m_main.join();
        }
        return m_exit_code;
    }

  private:
    std::shared_ptr<mirok_test::Recorder<std::string>> m_lines =
        std::make_shared<mirok_test::Recorder<std::string>>();
    BackgroundThreads m_threads;
    std::shared_ptr<platform::testing::MemoryBackend> m_backend;
    std::thread m_main;
    int m_exit_code = -1;
    bool m_ready = false;
};

inline std::vector<std::string> scripts_of(RunningShell& shell, const std::string& label) {
    shell.backend().sync();
    auto w = shell.backend().window(label);
    return w ? w->scripts : std::vector<std::string>{};
}

// Waits until the window has this many scripts: for scripts sent from threads of the shell's own.
inline bool wait_for_scripts(RunningShell& shell, const std::string& label, std::size_t count) {
    return shell.backend().wait_until([&] {
        auto w = shell.backend().window(label);
        return w && w->scripts.size() >= count;
    });
}

} // namespace roza_mirok::test
