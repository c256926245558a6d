// Starting the helper and handing the main window over to it.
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
// The helper answered the readiness probe, then its page failed to load before the main window was
// revealed: it ended or stopped listening in between.
inline constexpr std::string_view helper_page_did_not_load =
    "The helper stopped answering before its page loaded. See helper.log in the app's data folder.";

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

// "document.body.classList.add('failed'); document.getElementById('said').textContent = {json}"
std::string failure_script(std::string_view message);
// The failure page: the message on the embedded page of window "main", which is then revealed.
void show_failure_page(const platform::App& app, std::string_view message);

// The whole run of the helper-start thread: ends with the hand-over or on the failure page.
void start_helper(const platform::App& app, const StartTimings& timings = {});
// Body of the helper-start thread.
void run_helper_thread(platform::App app);

} // namespace roza_mirok
