// A spawned child process and the parent's ends of its pipes.
#pragma once

#include "os/error.hpp"
#include "os/fd.hpp"

#include <optional>
#include <sys/types.h>

namespace os {

// Owns a child process: a child still running when its owner lets go of it is killed (SIGKILL)
// and reaped, so that no process outlives what started it by accident. A child that must go on
// running is released explicitly.
class Child {
  public:
    Child() = default;
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() { kill_and_reap(); }
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // -1 for a handle that holds no child.
    pid_t pid() const { return m_pid; }
    // The wait status, once collected.
    const std::optional<int>& status() const { return m_status; }
    // Lets the child run on unwatched; the handle holds no child afterwards. Gives its process id.
    pid_t release();
    // Sends SIGKILL to the child's process id (not its group) unless its status is known, and
    // waits until it has ended; errors ignored.
    void kill_and_reap() noexcept;

    Fd stdin_w;  // parent's write end of the child's standard input
    Fd stdout_r; // parent's read end of the child's standard output
    Fd stderr_r; // parent's read end of the child's standard error

  private:
    friend Result<std::optional<int>> try_wait(Child& child);
    friend Result<int> wait(Child& child);

    pid_t m_pid = -1;
    std::optional<int> m_status;
};

} // namespace os
