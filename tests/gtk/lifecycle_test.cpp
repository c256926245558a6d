// The application's life as a process: signals end it through its normal exit, no WebKit process
// outlives it, and URLs reach the first instance.
// Each case runs the small probe application (probe.cpp) as a child of the test.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gtk_test;

namespace {

// A running probe: its standard output as lines and its standard error as text, read on threads
// of their own.
class Probe {
  public:
    explicit Probe(std::vector<std::string> args) {
        args.insert(args.begin(), GTK_PROBE);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        try {
            m_pid = mirok_test::start_program(args, {.out = out[1], .err = err[1]});
        } catch (...) {
            for (int fd : {out[0], out[1], err[0], err[1]})
                close(fd);
            throw;
        }
        close(out[1]);
        close(err[1]);
        m_out_reader = std::thread([this, fd = out[0]] { read_all(fd, true); });
        m_err_reader = std::thread([this, fd = err[0]] { read_all(fd, false); });
    }

    ~Probe() {
        if (!m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_out_reader.join();
        m_err_reader.join();
    }

    pid_t pid() const { return m_pid; }

    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = mirok_test::hang_guard) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return std::ranges::count(m_lines, line) > 0; });
    }

    // The wait status once the probe has ended, or none after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = mirok_test::hang_guard) {
        if (!m_status)
            m_status = mirok_test::wait_for_child(m_pid, limit);
        if (m_status) {
            // Its output is complete once both readers have seen the end.
            m_out_reader.join();
            m_err_reader.join();
            m_out_reader = std::thread([] {});
            m_err_reader = std::thread([] {});
        }
        return m_status;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    std::string errors() {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

  private:
    void read_all(int fd, bool as_lines) {
        char buffer[4096];
        std::string partial;
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(m_lock);
            if (!as_lines) {
                m_errors.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            partial.append(buffer, static_cast<std::size_t>(n));
            for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                m_lines.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            m_changed.notify_all();
        }
        close(fd);
    }

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::string m_errors;
    std::thread m_out_reader, m_err_reader;
};

struct ProcessInfo {
    pid_t pid;
    std::string name;
};

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Every process below the given one, found through /proc.
std::vector<ProcessInfo> descendants(pid_t root) {
    std::vector<ProcessInfo> found;
    std::vector<pid_t> queue{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        std::error_code ec;
        for (auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(queue[i]) + "/task", ec)) {
            std::ifstream in(task.path() / "children");
            pid_t child;
            while (in >> child) {
                queue.push_back(child);
                found.push_back({child, process_name(child)});
            }
        }
    }
    return found;
}

} // namespace

// SIGTERM, SIGINT and SIGHUP end the application the way Quit does: the exit event runs once, the
// status is 0, and no WebKit process of it is left behind.
TEST(GtkLifecycle, SignalsEndTheApplicationThroughItsNormalExit) {
    // Orphaned processes of the probe come to this process, so a web process that outlives the
    // probe is still seen (and collected) here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Probe probe({"run", unique_app_id()});
        ASSERT_TRUE(probe.wait_for_line("loaded app://localhost/index.html")) << probe.errors();
        auto web = descendants(probe.pid());
        std::string names;
        for (auto& p : web)
            names += p.name + " ";
        EXPECT_NE(names.find("WebKitWebProces"), std::string::npos) << names;
        EXPECT_NE(names.find("WebKitNetworkPr"), std::string::npos) << names;

        ASSERT_EQ(kill(probe.pid(), signal), 0);
        auto status = probe.wait();
        ASSERT_TRUE(status) << "the probe did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(probe.lines(), (std::vector<std::string>{"ready", "loaded app://localhost/index.html",
                                                           "exit", "status 0"}));

        for (auto& p : web) {
            EXPECT_TRUE(mirok_test::wait_until_gone(p.pid))
                << p.name << " " << p.pid << " outlived the application";
            waitpid(p.pid, nullptr, WNOHANG);
        }
    }
}

// The first instance gets its own URLs as a "URLs opened" event; a second launch under the same
// session bus hands its URLs, in order, to the first and ends at once with status 0.
TEST(GtkLifecycle, URLsReachTheFirstInstance) {
    const std::string id = unique_app_id();
    Probe first({"run", id, "marrowkin://open/demo#x"});
    ASSERT_TRUE(first.wait_for_line("urls marrowkin://open/demo#x")) << first.errors();
    ASSERT_TRUE(first.wait_for_line("loaded app://localhost/index.html"));

    Probe second({"run", id, "zadaridad://open/Other%20Case?q=1", "marrowkin://open/b"});
    auto second_status = second.wait();
    ASSERT_TRUE(second_status);
    ASSERT_TRUE(WIFEXITED(*second_status));
    EXPECT_EQ(WEXITSTATUS(*second_status), 0);
    // The second made no application of its own: no set-up, no events.
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"status 0"}));
    EXPECT_TRUE(first.wait_for_line("urls zadaridad://open/Other%20Case?q=1 marrowkin://open/b"))
        << testing::PrintToString(first.lines());

    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    auto first_status = first.wait();
    ASSERT_TRUE(first_status && WIFEXITED(*first_status));
    EXPECT_EQ(first.lines(),
              (std::vector<std::string>{
                  "ready", "urls marrowkin://open/demo#x", "loaded app://localhost/index.html",
                  "urls zadaridad://open/Other%20Case?q=1 marrowkin://open/b", "exit", "status 0"}));
}

// A second launch without URLs brings the running instance forward: its window on screen, which
// the user had minimised, is shown again and has the focus; its hidden window stays hidden, and
// the running instance gets no URLs.
TEST(GtkLifecycle, ASecondLaunchWithoutURLsBringsTheRunningInstanceForward) {
    const std::string id = unique_app_id();
    Probe first({"shown", id});
    // Minimised before the application has handled its window's first map, the window would be
    // brought back by the focus it asks for then.
    ASSERT_TRUE(first.wait_for_line("mapped")) << first.errors();
    std::optional<std::string> shown;
    ASSERT_TRUE(eventually([&] {
        shown = x_window("Probe Shown");
        return shown && geometry(*shown).viewable;
    }));
    // The window manager unmaps the window and marks it hidden one after the other.
    auto minimised = [&] {
        return !geometry(*shown).viewable &&
               xprop(*shown, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    };
    auto restored = [&] {
        return geometry(*shown).viewable &&
               xprop(*shown, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos;
    };
    capture({"xdotool", "windowminimize", "--sync", *shown});
    ASSERT_TRUE(eventually(minimised)) << xprop(*shown, "WM_STATE") << xprop(*shown, "_NET_WM_STATE");

    Probe second({"run", id});
    auto second_status = second.wait();
    ASSERT_TRUE(second_status && WIFEXITED(*second_status));
    EXPECT_EQ(WEXITSTATUS(*second_status), 0);
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"status 0"}));

    EXPECT_TRUE(eventually(restored)) << "still minimised: " << xprop(*shown, "_NET_WM_STATE");
    EXPECT_TRUE(eventually([&] {
        return capture({"xdotool", "getwindowfocus"}) == *shown + "\n";
    })) << "focus on "
        << capture({"xdotool", "getwindowfocus"});
    auto hidden = x_window("Probe");
    EXPECT_FALSE(hidden && geometry(*hidden).viewable) << "a hidden window was shown";

    ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
    ASSERT_TRUE(first.wait());
    for (auto& line : first.lines())
        EXPECT_FALSE(line.starts_with("urls")) << line;
}
