// Folders of the installed application and of the user, restart by exec, and the process
// conditions the backend needs from the start.
#include "platform/gtk/backend.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::gtk {

namespace fs = std::filesystem;

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

// Children that exist before the backend has started anything were left by the image this one
// replaced (a restart by exec): its web processes end once their connection closes, and nobody
// else would collect them.
void reap_inherited_children() {
    std::vector<pid_t> children;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.')
                continue;
            std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
            pid_t pid;
            while (in >> pid)
                children.push_back(pid);
        }
        closedir(tasks);
    }
    if (children.empty())
        return;
    std::thread([children] {
        for (pid_t pid : children)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }).detach();
}

void GtkBackend::apply_platform_workarounds() {
    // NVIDIA's proprietary driver cannot share DMA buffers with WebKit's renderer: pages stay
    // blank. Other systems, software rendering in containers included, need no setting.
    if (fs::exists("/proc/driver/nvidia/version"))
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

Result<fs::path> GtkBackend::resource_dir() {
    if (m_context.resource_dir.empty())
        return fail("the resource folder is unknown");
    const fs::path& dir = m_context.resource_dir;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return fail("the resource folder " + dir.string() + " does not exist");
    return dir;
}

Result<fs::path> GtkBackend::data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
        return fs::path(home) / ".local" / "share";
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return fs::path(found->pw_dir) / ".local" / "share";
    return fail("unknown path");
}

Error GtkBackend::restart() {
    const fs::path& exe = m_options.executable;
    if (exe.empty())
        return Error{"the running program's file is unknown"};
    // URL arguments were handled when this process started; a new start must not replay them.
    std::string program = m_options.argv.empty() ? exe.string() : m_options.argv.front();
    char* argv[] = {program.data(), nullptr};
    // Nothing but the standard streams may reach the new image.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        if (DIR* fds = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(fds)) {
                int fd = std::atoi(entry->d_name);
                if (fd > 2)
                    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
            }
            closedir(fds);
        }
    }
    std::fflush(nullptr);
    execv(exe.c_str(), argv);
    int code = errno;
    return Error{"could not restart " + exe.string() + ": " + std::strerror(code) + " (os error " +
                 std::to_string(code) + ")"};
}

} // namespace platform::gtk
