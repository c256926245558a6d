// The secret shared with the helper, and the PATH and JAVA_HOME of the user's login shell.
#pragma once

#include "os/child.hpp"
#include "os/clock.hpp"
#include "os/fd.hpp"
#include "os/process.hpp"
#include "shell/supervision/channel.hpp"
#include "shell/supervision/shared_child.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roza_mirok {

// 64 lower-case hexadecimal digits from 32 bytes of /dev/urandom, or a message that begins
// "no random source".
std::expected<std::string, std::string> new_secret();

struct ShellEnv {
    std::optional<std::string> path;
    std::optional<std::string> java_home;
    friend bool operator==(const ShellEnv&, const ShellEnv&) = default;
};

// The command the login shell runs after "-ilc".
inline constexpr std::string_view probe_command =
    R"(printf '\n<mirok>%s<mirok>%s<mirok>' "$PATH" "$JAVA_HOME")";
inline constexpr std::string_view probe_marker = "<mirok>";

// The most the probe reads of the login shell's output. It wants two paths, and a PATH is rarely
// more than a few KiB; the rest leaves room for start-up files that greet at length. A login shell
// that prints more (a start-up file or a job of its own that prints without end) fails the probe
// instead of filling the memory.
inline constexpr std::size_t probe_output_limit = 64 * 1024;

struct LoginShellProbe {
    std::chrono::milliseconds bound{5000}; // from the spawn to the login shell's end
    os::Clock* clock = &os::monotonic_clock();
    // Where the login shell is kept while it runs, so that the exit event can end it; none keeps
    // it to the probe.
    SharedChild* running = nullptr;
    // Gives a descriptor that becomes readable when the login shell ends, or none when the system
    // refuses one; then the probe asks without blocking until the bound instead.
    os::Fd (*exit_watch)(const os::Child& child) = &os::exit_watch;
};

// Runs `$SHELL -ilc probe_command` (or /bin/zsh) and reads PATH and JAVA_HOME from what it
// prints. A login shell that has not ended within the bound, with its output ended or not, or
// that prints more than `probe_output_limit` bytes, is killed and reaped and gives nothing; so does
// every other failure.
ShellEnv login_shell_env(const LoginShellProbe& probe = {});

// What the probe's reader hands over: the output as text (empty when it is not UTF-8), or none
// when there was more of it than the limit.
using ProbeOutput = std::optional<std::string>;

// Body of the probe's reader thread. Reads until the output ends, or until more than `limit`
// bytes have come (it then sends none and stops reading). Once `stop` becomes readable (the probe
// closed its other end: it has given up) it ends without sending, so that nothing is left reading
// a pipe that a job of the login shell keeps open.
void read_pipe_to_string(os::Fd output, Sender<ProbeOutput> sender, os::Fd stop = {},
                         std::size_t limit = probe_output_limit);

// The piece at index, trimmed of white space; none when out of range or nothing is left.
std::optional<std::string> shell_output_piece(const std::vector<std::string_view>& pieces, std::size_t index);

// The values from the probe's output text.
ShellEnv parse_probe_output(std::string_view output);

} // namespace roza_mirok
