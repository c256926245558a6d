// Other programs a test runs: tools (X utilities, openssl, minisign) and servers of its own.
#pragma once

#include "support/eventually.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mirok_test {

// Where a started program's descriptors lead; -1 leaves the test's own (standard input always
// reads /dev/null).
struct ProgramStreams {
    int out = -1;
    int err = -1;
    int fd3 = -1;
};
// Starts the program, looked up on PATH unless the name holds a slash; throws when it cannot be
// started. The caller reaps it.
pid_t start_program(const std::vector<std::string>& argv, ProgramStreams streams = {});
// Runs the program to its end and returns its standard output, with its exit status through
// `status` when given (-1 when a signal ended it).
std::string capture(const std::vector<std::string>& argv, int* status = nullptr);
// Runs the program to its end; throws unless it exits with 0.
void run(const std::vector<std::string>& argv);

// What /proc tells of a process: its state letter ("Z" for a zombie) and its parent; nothing once
// it is gone.
struct ProcessStatus {
    char state = 0;
    pid_t parent = 0;
};
std::optional<ProcessStatus> process_status(pid_t pid);
// Running: present and neither a zombie nor dead.
bool is_running(pid_t pid);
// The processes whose parent is the given one, zombies included.
std::vector<pid_t> children_of(pid_t parent);

// Waits until the process, a child of this one or not, has ended (a zombie has); false when it
// still runs after the limit.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = hang_guard);
// Waits until this process's child has ended and reaps it: its wait status, or none when it still
// runs after the limit.
std::optional<int> wait_for_child(pid_t child, std::chrono::milliseconds limit = hang_guard);
// Ends this process's child with SIGTERM (SIGKILL when it is still there after the grace) and
// reaps it: for what a test leaves behind, whose end decides nothing.
void stop_child(pid_t child, std::chrono::milliseconds grace = std::chrono::seconds(10));

} // namespace mirok_test
