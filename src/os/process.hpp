// Spawning child processes with explicit arguments, environment and standard streams, and
// waiting for them.
//
// A child inherits only its three standard streams: every other descriptor of the parent is
// closed in the child, whatever its close-on-exec flag, and the child starts with default signal
// dispositions and an empty signal mask.
#pragma once

#include "os/child.hpp"
#include "os/error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace os {

// What one standard stream of the child is connected to.
struct Stdio {
    enum class Kind { inherit, null, pipe, fd };
    Kind kind = Kind::inherit;
    int fd = -1; // Kind::fd only: a descriptor of the parent, duplicated into the child

    static Stdio inherit() { return {Kind::inherit, -1}; }
    static Stdio null() { return {Kind::null, -1}; }
    static Stdio pipe() { return {Kind::pipe, -1}; }
    static Stdio from(int fd) { return {Kind::fd, fd}; }
};

struct SpawnRequest {
    // A path, or a bare name looked up in the PATH entry of `env` (not in the parent's PATH).
    std::string program;
    std::vector<std::string> args; // after argv[0], which is `program` as given
    std::vector<std::string> env;  // "NAME=value" entries: the child's whole environment
    Stdio in = Stdio::inherit();
    Stdio out = Stdio::inherit();
    Stdio err = Stdio::inherit();
};

// The environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();
// The value of NAME in a list of "NAME=value" entries; none when absent.
std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name);
// Replaces NAME's entry (or adds one at the end).
void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value);

// Starts the program. Pipe ends for Stdio::pipe streams come back in the Child; errors of the
// start itself (program missing, not executable) are reported here.
Result<Child> spawn(const SpawnRequest& request);

// Asks without blocking whether the child has ended: its wait status (also kept in the child),
// or none while it runs.
Result<std::optional<int>> try_wait(Child& child);
// Waits until the child has ended; interrupted waits are repeated.
Result<int> wait(Child& child);
// A descriptor that becomes readable once the child has ended (a process descriptor); an empty
// one when the system offers none.
Fd exit_watch(const Child& child);
// Sends a signal to the process id (not its group).
Result<> send_signal(pid_t pid, int signal);

} // namespace os
