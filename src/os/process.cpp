#include "os/process.hpp"

#include "os/io.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace os {

namespace {

// Where a bare program name is found in the given PATH; keeps execvp's rules: an empty entry is
// the working folder, an unset PATH is the system's default.
Result<std::string> look_up(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos)
        return name;
    if (name.empty())
        return std::unexpected(Error{ENOENT});
    std::string path = find_env(env, "PATH").value_or("/bin:/usr/bin");
    int failure = ENOENT;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = dir.empty() ? name : dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0)
                return dir.empty() ? "./" + name : candidate;
            failure = EACCES;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::unexpected(Error{failure});
}

class SpawnActions {
  public:
    SpawnActions() { m_error = ::posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }
    int error() const { return m_error; }

  private:
    posix_spawn_file_actions_t m_actions;
    int m_error = 0;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { m_error = ::posix_spawnattr_init(&m_attr); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attr; }
    int error() const { return m_error; }

  private:
    posix_spawnattr_t m_attr;
    int m_error = 0;
};

} // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry)
        env.emplace_back(*entry);
    return env;
}

std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env)
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    for (auto& e : env)
        if (e.size() > name.size() && e[name.size()] == '=' && e.starts_with(name)) {
            e = std::move(entry);
            return;
        }
    env.push_back(std::move(entry));
}

Result<Child> spawn(const SpawnRequest& request) {
    auto program = look_up(request.program, request.env);
    if (!program)
        return std::unexpected(program.error());

    Child child; // holds the parent's pipe ends until there is a process
    // Descriptors the child receives; each stays open here until the spawn is done.
    Fd sources[3];
    const Stdio* streams[3] = {&request.in, &request.out, &request.err};
    Fd* parent_ends[3] = {&child.stdin_w, &child.stdout_r, &child.stderr_r};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
        case Stdio::Kind::inherit:
            break;
        case Stdio::Kind::null: {
            auto null = open_file("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (!null)
                return std::unexpected(null.error());
            sources[i] = std::move(*null);
            break;
        }
        case Stdio::Kind::pipe: {
            auto pipe = make_pipe();
            if (!pipe)
                return std::unexpected(pipe.error());
            sources[i] = std::move(i == 0 ? pipe->read : pipe->write);
            *parent_ends[i] = std::move(i == 0 ? pipe->write : pipe->read);
            break;
        }
        case Stdio::Kind::fd: {
            // A private copy numbered 3 or above, so that no dup2 below overwrites another source.
            auto copy = duplicate(streams[i]->fd);
            if (!copy)
                return std::unexpected(copy.error());
            sources[i] = std::move(*copy);
            break;
        }
        }
    }

    SpawnActions actions;
    if (actions.error())
        return std::unexpected(Error{actions.error()});
    for (int i = 0; i < 3; ++i)
        if (sources[i])
            if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), sources[i].get(), i))
                return std::unexpected(Error{e});
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3))
        return std::unexpected(Error{e});

    SpawnAttributes attributes;
    if (attributes.error())
        return std::unexpected(Error{attributes.error()});
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : request.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (int e =
            ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), envp.data()))
        return std::unexpected(Error{e});
    Child started(pid);
    started.stdin_w = std::move(child.stdin_w);
    started.stdout_r = std::move(child.stdout_r);
    started.stderr_r = std::move(child.stderr_r);
    return started;
}

Child::Child(Child&& other) noexcept
    : stdin_w(std::move(other.stdin_w)), stdout_r(std::move(other.stdout_r)),
      stderr_r(std::move(other.stderr_r)), m_pid(std::exchange(other.m_pid, -1)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        stdin_w = std::move(other.stdin_w);
        stdout_r = std::move(other.stdout_r);
        stderr_r = std::move(other.stderr_r);
        m_pid = std::exchange(other.m_pid, -1);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

pid_t Child::release() {
    m_status.reset();
    return std::exchange(m_pid, -1);
}

void Child::kill_and_reap() noexcept {
    if (m_pid <= 0 || m_status)
        return;
    (void)send_signal(m_pid, SIGKILL);
    (void)wait(*this);
}

Result<std::optional<int>> try_wait(Child& child) {
    if (child.m_status)
        return child.m_status;
    if (child.m_pid <= 0) // waitpid would take any child
        return std::unexpected(Error{ECHILD});
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(child.m_pid, &status, WNOHANG);
        if (r == child.m_pid) {
            child.m_status = status;
            return child.m_status;
        }
        if (r == 0)
            return std::optional<int>();
        if (errno != EINTR)
            return last_error();
    }
}

Result<int> wait(Child& child) {
    if (child.m_status)
        return *child.m_status;
    if (child.m_pid <= 0)
        return std::unexpected(Error{ECHILD});
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(child.m_pid, &status, 0);
        if (r == child.m_pid) {
            child.m_status = status;
            return status;
        }
        if (errno != EINTR)
            return last_error();
    }
}

Fd exit_watch(const Child& child) {
    if (child.pid() <= 0)
        return Fd();
    // Always close-on-exec. Called through syscall, as the C library's header does not declare
    // the function for C++.
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
}

Result<> send_signal(pid_t pid, int signal) {
    if (pid <= 0)
        return std::unexpected(Error{ESRCH});
    if (::kill(pid, signal) != 0)
        return last_error();
    return {};
}

} // namespace os
