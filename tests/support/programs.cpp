/*
 * Starts, runs and watches other processes for tests. posix_spawnp launches them with standard
 * input on /dev/null and chosen descriptors duplicated onto 1, 2 and 3; capture and run read a
 * child's output through a pipe and reap it. The /proc helpers parse stat files to tell a
 * process's state and parent. Waiting for an end uses a pidfd, which works for processes that are
 * not children, while reaping with waitpid is left to the calls that own the child.
 */
#include "support/programs.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mirok_test {

pid_t start_program(const std::vector<std::string>& argv, ProgramStreams streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child, so every program reads /dev/null rather than the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (streams.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
    if (streams.err >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
    if (streams.fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.fd3, 3);
    std::vector<char*> args;
    // The strings must live until the spawn; the const_cast only fits the exec-style argument
    // type.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, not errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

std::string capture(const std::vector<std::string>& argv, int* status) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child, except the write end duplicated onto descriptor
    // 1, since dup2 clears the flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = -1;
    try {
        pid = start_program(argv, {.out = fds[1]});
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // The parent drops its write end so read sees end of file once the child and anything it
    // passed the pipe to have closed it.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file; any error other than EINTR also ends the read.
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    // Reaps after the output ends, retrying when a signal interrupts the wait.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return out;
}

void run(const std::vector<std::string>& argv) {
    int status = -1;
    capture(argv, &status);
    if (status != 0)
        throw std::runtime_error("command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
}

std::optional<ProcessStatus> process_status(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    // A process already gone reads as an empty string, which has no ')' and so ends here.
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    ProcessStatus status;
    if (!(rest >> status.state >> status.parent))
        return std::nullopt;
    return status;
}

bool is_running(pid_t pid) {
    auto status = process_status(pid);
    return status && status->state != 'Z' && status->state != 'X';
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Only all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        // A process that ends between listing and reading yields no status and is skipped.
        if (auto status = process_status(pid); status && status->parent == parent)
            children.push_back(pid);
    }
    return children;
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    // A process descriptor becomes readable once the process has ended, whoever its parent is.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means no such process, so it has already been reaped or never existed; other failures
    // fall back to /proc.
    if (watch < 0)
        return errno == ESRCH || !is_running(pid);
    pollfd entry{watch, POLLIN, 0};
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int ready = 0;
    for (;;) {
        // Recomputes the time left after each EINTR; ceil keeps a sub-millisecond remainder from
        // becoming a zero timeout, and a negative remainder becomes 0 for one last nonblocking
        // poll.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    ::close(watch);
    // A timeout or poll error still counts as gone when /proc no longer shows the process running.
    return ready > 0 || !is_running(pid);
}

std::optional<int> wait_for_child(pid_t child, std::chrono::milliseconds limit) {
    if (!wait_until_gone(child, limit))
        return std::nullopt;
    int status = 0;
    // The child has ended, so this does not block; errors other than EINTR, such as a child
    // already reaped, give nullopt.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    return status;
}

void stop_child(pid_t child, std::chrono::milliseconds grace) {
    // Non-positive pids are skipped, since kill with 0 or -1 would signal a process group or every
    // process.
    if (child <= 0)
        return;
    ::kill(child, SIGTERM);
    if (!wait_until_gone(child, grace))
        ::kill(child, SIGKILL);
    // Blocks until reaped, however long the child takes to exit after SIGKILL.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace mirok_test
