// Other programs a test runs: tools (X utilities, openssl, minisign) and servers of its own.
#pragma once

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

} // namespace mirok_test
