// The secret shared with the helper, and the PATH and JAVA_HOME of the user's login shell.
#pragma once

#include "os/clock.hpp"
#include "os/fd.hpp"
#include "shell/supervision/channel.hpp"
#include "shell/supervision/shared_child.hpp"

#include <chrono>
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

struct LoginShellProbe {
    std::chrono::milliseconds bound{5000}; // from the spawn to the login shell's end
    os::Clock* clock = &os::monotonic_clock();
    // Where the login shell is kept while it runs, so that the exit event can end it; none keeps
    // it to the probe.
    SharedChild* running = nullptr;
};

// Runs `$SHELL -ilc probe_command` (or /bin/zsh) and reads PATH and JAVA_HOME from what it
// prints. A login shell that has not ended within the bound, with its output ended or not, is
// killed and reaped and gives nothing; so does every other failure.
ShellEnv login_shell_env(const LoginShellProbe& probe = {});

// Body of the probe's reader thread: the whole output as text (empty when it is not UTF-8).
void read_pipe_to_string(os::Fd output, Sender<std::string> sender);

// The piece at index, trimmed of white space; none when out of range or nothing is left.
std::optional<std::string> shell_output_piece(const std::vector<std::string_view>& pieces, std::size_t index);

// The values from the probe's output text.
ShellEnv parse_probe_output(std::string_view output);

} // namespace roza_mirok
