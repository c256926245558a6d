// Starting the helper, up to the navigation with which the main window is handed over to it.
#pragma once

#include "os/fd.hpp"
#include "platform/app.hpp"
#include "shell/supervision/helper_command.hpp"
#include "shell/supervision/shared_child.hpp"
#include "shell/supervision/timings.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roza_mirok {

inline constexpr std::string_view helper_did_not_start =
    "The helper did not start. See helper.log in the app's data folder.";
inline constexpr std::string_view helper_does_not_answer = "The helper started but does not answer.";

// Spawns the helper with `log` as its standard error and the output reader copying its standard
// output into the log, and keeps it in `running` (which then holds only the write end of its
// standard input); waits for its port and for a readiness reply, and gives the port. On failure
// the message for the failure page; a helper that was spawned is then taken out of `running`,
// killed and reaped.
std::expected<std::uint16_t, std::string> launch_helper(const HelperCommand& command,
                                                        std::vector<std::string> env, os::Fd log,
                                                        const StartTimings& timings, SharedChild& running);

// One readiness attempt: the first 12 bytes of the reply to "GET /desktop", or none when the
// attempt failed. It ends at most `timings.attempt_bound` after it began.
std::optional<std::string> readiness_attempt(std::uint16_t port, const StartTimings& timings);

enum class Readiness { ready, not_answering };
// Makes readiness attempts until a reply of 12 bytes comes or the deadline passes.
Readiness probe_readiness(std::uint16_t port, const StartTimings& timings);

// The whole run of the helper-start thread: ends with the hand-over or on the failure page.
void start_helper(const platform::App& app, const StartTimings& timings = {});
// Body of the helper-start thread.
void run_helper_thread(platform::App app);

} // namespace roza_mirok
