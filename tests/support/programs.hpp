// Other programs a test runs: tools (X utilities, openssl, minisign) and servers of its own.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace mirok_test {

// Starts the program, looked up on PATH, with standard input from /dev/null, standard output to
// `out` and `fd3` as its descriptor 3 when they are given; throws when it cannot be started. The
// caller reaps it.
pid_t start_program(const std::vector<std::string>& argv, int out = -1, int fd3 = -1);
// Runs the program to its end and returns its standard output, with its exit status through
// `status` when given (-1 when a signal ended it).
std::string capture(const std::vector<std::string>& argv, int* status = nullptr);
// Runs the program to its end; throws unless it exits with 0.
void run(const std::vector<std::string>& argv);

} // namespace mirok_test
