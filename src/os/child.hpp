// A spawned child process and the parent's ends of its pipes.
#pragma once

#include "os/fd.hpp"

#include <optional>
#include <sys/types.h>

namespace os {

struct Child {
    pid_t pid = -1;
    std::optional<int> status; // the wait status, once collected
    Fd stdin_w;                // parent's write end of the child's standard input
    Fd stdout_r;               // parent's read end of the child's standard output
    Fd stderr_r;               // parent's read end of the child's standard error
};

} // namespace os
