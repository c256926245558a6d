// Starting the helper and handing the main window over to it.
#pragma once

#include "os/child.hpp"
#include "os/fd.hpp"
#include "platform/app.hpp"
#include "shell/supervision/helper_command.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace roza_mirok {

// The waits of a start; tests shorten them.
struct StartTimings {
    std::chrono::milliseconds probe_wait{5000};          // for the login shell's output
    std::chrono::milliseconds port_wait{60000};          // for the port announcement
    std::chrono::milliseconds ready_deadline{20000};     // for a good readiness reply, from the port
    std::chrono::milliseconds receive_timeout{5000};     // of each readiness connection
    std::chrono::milliseconds retry_pause{100};          // after a failed readiness attempt
    std::chrono::milliseconds earliest_navigation{2200}; // after the start, so the splash is seen
};

inline constexpr std::string_view helper_did_not_start =
    "The helper did not start. See helper.log in the app's data folder.";
inline constexpr std::string_view helper_does_not_answer = "The helper started but does not answer.";
// The helper answered the readiness probe, then its page failed to load before the main window was
// revealed: it ended or stopped listening in between.
inline constexpr std::string_view helper_page_did_not_load =
    "The helper stopped answering before its page loaded. See helper.log in the app's data folder.";

// A helper that answered the readiness probe.
struct LaunchedHelper {
    os::Child child; // holds only the write end of the helper's standard input
    std::uint16_t port = 0;
};

// Spawns the helper with `log` as its standard error and the output reader copying its standard
// output into the log, waits for its port and for a readiness reply. On failure the message for
// the failure page; a helper that was spawned is then killed and reaped.
std::expected<LaunchedHelper, std::string> launch_helper(const HelperCommand& command,
                                                         std::vector<std::string> env, os::Fd log,
                                                         const StartTimings& timings);

enum class Readiness { ready, not_answering };
// Asks "GET /desktop" until a reply of 12 bytes comes or the deadline passes.
Readiness probe_readiness(std::uint16_t port, const StartTimings& timings);

// "document.body.classList.add('failed'); document.getElementById('said').textContent = {json}"
std::string failure_script(std::string_view message);
// The failure page: the message on the embedded page of window "main", which is then revealed.
void show_failure_page(const platform::App& app, std::string_view message);

// The whole run of the helper-start thread: ends with the hand-over or on the failure page.
void start_helper(const platform::App& app, const StartTimings& timings = {});
// Body of the helper-start thread.
void run_helper_thread(platform::App app);

} // namespace roza_mirok
