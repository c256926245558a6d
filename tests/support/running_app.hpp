// The application on the in-memory platform with its main thread on a thread of the test: built,
// started, waited for and stopped in one place, for every group that drives it.
#pragma once

#include "platform/testing/testing.hpp"
#include "support/recorder.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirok_test {

class RunningApp {
  public:
    using Build = std::function<platform::Result<std::unique_ptr<platform::Runner>>(platform::Builder,
                                                                                    platform::Context)>;
    using Lines = std::function<void(std::string_view)>;
    // What the main thread runs: it builds the application with `build`, runs it and returns the
    // exit status. `lines` takes what the program would write to standard error.
    using Main = std::function<int(const Build& build, const Lines& lines)>;

    // Builds the application from the builder and runs it with the run-event handler; a build
    // that fails ends the run with -1.
    explicit RunningApp(platform::Builder builder, platform::RunEventHandler on_run_event = {},
                        platform::testing::Options options = {});
    // Runs start-up code of the test's choosing on the main thread.
    RunningApp(Main main, platform::testing::Options options);
    // Stops the application as stop(0) does.
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    // True once the application was built, its set-up hook ran and the ready event was delivered;
    // false when the run ended without that.
    bool ready() const { return m_ready; }
    // The platform, once the application was built.
    platform::testing::MemoryBackend& backend() const { return *m_backend; }
    const std::shared_ptr<platform::testing::MemoryBackend>& shared_backend() const { return m_backend; }
    platform::App app() const { return platform::App(m_backend); }

    // Ends the application with the code, unless it ended before, and returns its exit status.
    int stop(int code = 0);

    // The lines the platform (unless the options bring a sink of their own) and the start-up code
    // would have written to standard error, oldest first, without their line feeds.
    std::vector<std::string> error_lines() const { return m_lines->items(); }
    // Waits until such a line begins with the text, for lines that threads of the application's
    // own write.
    bool wait_for_error_line(std::string_view start) const;
    // Adds a line to them.
    Lines line_sink() const;

    // The window as the platform records it, once everything posted before has run; a record
    // with no settings when there is no window of that label.
    platform::testing::WindowRecord window(const std::string& label) const;
    // The scripts the window has been sent, once everything posted before has run.
    std::vector<std::string> scripts(const std::string& label) const;
    // The scripts every window, open or closed, has been sent, window after window.
    std::vector<std::string> all_scripts() const;
    // Waits until the window has been sent this many scripts, for scripts that threads of the
    // application's own send; false when the application ended first or the platform's guard
    // against a hang ran out.
    bool wait_for_scripts(const std::string& label, std::size_t count) const;

  private:
    void start(Main main, platform::testing::Options options);

    std::shared_ptr<Recorder<std::string>> m_lines = std::make_shared<Recorder<std::string>>();
    std::shared_ptr<platform::testing::MemoryBackend> m_backend;
    std::thread m_main;
    int m_status = -1;
    bool m_ready = false;
};

} // namespace mirok_test
