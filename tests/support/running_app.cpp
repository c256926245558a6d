/*
 * Runs the application's main function on a dedicated thread and hands the in-memory backend it
 * builds back to the test thread through a promise. Construction blocks until the first build has
 * reported or the start-up code ended without building, then until the backend reports ready. stop
 * asks the backend to exit and joins the thread. Queries sync with the backend first, so work
 * posted before them has run. Error lines go to a shared recorder that each sink lambda holds.
 */
#include "support/running_app.hpp"

#include <algorithm>
#include <future>

namespace mirok_test {

RunningApp::RunningApp(platform::Builder builder, platform::RunEventHandler on_run_event,
                       platform::testing::Options options) {
    start(
        [builder = std::move(builder), on_run_event = std::move(on_run_event)](const Build& build,
                                                                               const Lines&) mutable {
            // The Lines argument is unused: start routes the platform's standard error to the
            // recorder unless the options bring their own sink.
            auto runner = build(std::move(builder), platform::Context{});
            if (!runner)
                return -1;
            return (*runner)->run(std::move(on_run_event));
        },
        std::move(options));
}

RunningApp::RunningApp(Main main, platform::testing::Options options) {
    start(std::move(main), std::move(options));
}

RunningApp::~RunningApp() {
    stop();
}

void RunningApp::start(Main main, platform::testing::Options options) {
    // Keeps a sink the test gave; otherwise the platform's error lines go to the recorder.
    if (!options.standard_error)
        options.standard_error = line_sink();
    std::promise<std::shared_ptr<platform::testing::MemoryBackend>> built;
    auto backend = built.get_future();
    m_main = std::thread(
        [this, main = std::move(main), options = std::move(options), built = std::move(built)]() mutable {
            // Only the first build fulfils the promise, since a second set_value would throw;
            // later builds are not reported.
            bool told = false;
            const Build build =
                [&](platform::Builder builder,
                    platform::Context context) -> platform::Result<std::unique_ptr<platform::Runner>> {
                auto runner = platform::testing::build(std::move(builder), std::move(context), options);
                if (!told) {
                    // A failed build sends a null backend, so the constructor returns with ready
                    // false instead of waiting forever.
                    built.set_value(runner ? (*runner)->backend() : nullptr);
                    told = true;
                }
                if (!runner)
                    return std::unexpected(runner.error());
                return std::move(*runner);
            };
            m_status = main(build, line_sink());
            // Start-up code that ended before it built anything leaves no platform to wait for.
            if (!told)
                built.set_value(nullptr);
        });
    // Blocks the constructing thread until the main thread has built or ended.
    m_backend = backend.get();
    m_ready = m_backend && m_backend->wait_until_ready();
}

int RunningApp::stop(int code) {
    if (m_main.joinable()) {
        // With no backend there is nothing to ask to exit, so join returns only once the main
        // function ends by itself.
        if (m_backend)
            m_backend->exit(code);
        m_main.join();
    }
    // Read after join, so the thread's write is visible; a later call returns the same status.
    return m_status;
}

bool RunningApp::wait_for_error_line(std::string_view start) const {
    return m_lines->wait_until([start](const std::vector<std::string>& lines) {
        return std::ranges::any_of(lines,
                                   [start](const std::string& line) { return line.starts_with(start); });
    });
}

RunningApp::Lines RunningApp::line_sink() const {
    // Captures the shared recorder by pointer, so the sink stays usable even if it outlives this
    // object.
    return [lines = m_lines](std::string_view line) { lines->add(std::string(line)); };
}

platform::testing::WindowRecord RunningApp::window(const std::string& label) const {
    m_backend->sync();
    // A missing window yields a default record, so scripts() returns an empty list rather than
    // failing.
    return m_backend->window(label).value_or(platform::testing::WindowRecord{});
}

std::vector<std::string> RunningApp::scripts(const std::string& label) const {
    return window(label).scripts;
}

std::vector<std::string> RunningApp::all_scripts() const {
    m_backend->sync();
    std::vector<std::string> all;
    for (const auto& window : m_backend->windows())
        all.insert(all.end(), window.scripts.begin(), window.scripts.end());
    return all;
}

bool RunningApp::wait_for_scripts(const std::string& label, std::size_t count) const {
    // The predicate runs inside the backend's wait and is re-evaluated as the backend changes,
    // with no sync needed.
    return m_backend->wait_until([&] {
        auto window = m_backend->window(label);
        return window && window->scripts.size() >= count;
    });
}

} // namespace mirok_test
