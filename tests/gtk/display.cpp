// The X server and window manager of a GUI test program. openbox started right after the X server
// sometimes fails to open its display and ends; a test that went on without it would pass without
// exercising what it names, or fail for a reason that is not its own. So the window manager counts
// as up only once the server says so (it owns the screen's WM_S0 selection and names a live check
// window), and a pair that does not get there is stopped and started again.
#include "support.hpp"
#include "support/files.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gtk_test {

namespace {

using Clock = std::chrono::steady_clock;

// Only a hung program runs into them; the pair is then started again.
constexpr auto server_bound = mirok_test::hang_guard;
constexpr auto manager_bound = mirok_test::hang_guard;
constexpr int attempts = 5;

int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Polls until one of the descriptors is ready or the deadline passes; false then.
bool poll_until(std::vector<pollfd>& fds, Clock::time_point deadline) {
    for (;;) {
        int ready = ::poll(fds.data(), fds.size(), milliseconds_until(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Reads the display number Xvfb writes to its -displayfd once it accepts clients; empty when it
// ended (or hung) first.
std::string read_display_number(int fd) {
    const auto deadline = Clock::now() + server_bound;
    std::string number;
    for (;;) {
        std::vector<pollfd> fds{{fd, POLLIN, 0}};
        if (!poll_until(fds, deadline))
            return {};
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        if (c == '\n')
            return number;
        number += c;
    }
}

// Checks made while the window manager starts may name windows that are already gone.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

std::optional<Window> window_property(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &left,
                           &data) != Success)
        return std::nullopt;
    std::optional<Window> found;
    if (type == XA_WINDOW && format == 32 && count == 1)
        found = *reinterpret_cast<Window*>(data);
    if (data)
        XFree(data);
    return found;
}

// The window manager manages the screen: it owns WM_S0, and _NET_SUPPORTING_WM_CHECK on the root
// window names a window that exists and names itself the same way.
bool manager_is_up(Display* display) {
    const Atom selection = XInternAtom(display, "WM_S0", False);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    if (XGetSelectionOwner(display, selection) == None)
        return false;
    auto named = window_property(display, DefaultRootWindow(display), check);
    return named && window_property(display, *named, check) == named;
}

// Waits for the window manager to come up on the display, and for nothing longer than it lives;
// an empty answer once it is up, else what went wrong.
std::string wait_for_manager(Display* display, pid_t manager) {
    const int manager_ended = static_cast<int>(::syscall(SYS_pidfd_open, manager, 0));
    if (manager_ended < 0)
        return "cannot watch the window manager's process";
    const auto deadline = Clock::now() + manager_bound;
    std::string outcome =
        "the window manager was not up after " + std::to_string(manager_bound.count()) + " s";
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (manager_is_up(display)) {
            outcome.clear();
            break;
        }
        // The checks' replies may have brought events in: look at the state again before sleeping.
        if (XQLength(display) > 0)
            continue;
        std::vector<pollfd> fds{{ConnectionNumber(display), POLLIN, 0}, {manager_ended, POLLIN, 0}};
        if (!poll_until(fds, deadline))
            break;
        if (fds[1].revents != 0) {
            outcome = "the window manager ended";
            break;
        }
    }
    ::close(manager_ended);
    return outcome;
}

// Starts one of the display's programs with its output (and error) in `log` and, when given, `fd3`
// as its descriptor 3. It gets SIGTERM when this process ends, however it ends: a test program that
// crashes or that ctest kills at its time-out leaves no X server or window manager behind.
pid_t start_tied(const std::vector<std::string>& argv, int log, int fd3 = -1) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + argv[0]);
    if (pid > 0)
        return pid;
    // Only async-signal-safe calls from here on: other threads may hold locks.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (fd3 == 3)
        ::fcntl(3, F_SETFD, 0);
    else if (fd3 >= 0)
        ::dup2(fd3, 3);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// What a program wrote to its log, without the final line feeds.
std::string said(const std::filesystem::path& log) {
    std::string text = mirok_test::read_file(log);
    while (text.ends_with('\n'))
        text.pop_back();
    return text;
}

} // namespace

OwnDisplay::OwnDisplay(bool with_window_manager, const std::filesystem::path& logs) {
    std::string failures;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        std::string failure = start(with_window_manager, logs);
        if (failure.empty())
            return;
        stop();
        std::fprintf(stderr, "test display, attempt %d of %d: %s\n", attempt, attempts, failure.c_str());
        failures += failure + "\n";
    }
    throw std::runtime_error("no X server" +
                             std::string(with_window_manager ? " with a window manager" : "") +
                             " could be started for the tests:\n" + failures);
}

OwnDisplay::~OwnDisplay() {
    stop();
}

void OwnDisplay::stop() {
    mirok_test::stop_child(m_manager);
    mirok_test::stop_child(m_server);
    m_manager = m_server = -1;
}

std::string OwnDisplay::start(bool with_window_manager, const std::filesystem::path& logs) {
    const auto server_log = logs / "xvfb.log", manager_log = logs / "openbox.log";
    int number_pipe[2];
    if (::pipe2(number_pipe, O_CLOEXEC) != 0)
        return "no pipe for the display number";
    const int server_out = ::open(server_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
        m_server = start_tied({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                              server_out, number_pipe[1]);
    } catch (const std::exception&) {
        m_server = -1;
    }
    ::close(number_pipe[1]);
    ::close(server_out);
    const std::string number = m_server > 0 ? read_display_number(number_pipe[0]) : std::string();
    ::close(number_pipe[0]);
    if (number.empty())
        return "Xvfb did not start: " + said(server_log);
    const std::string name = ":" + number;
    ::setenv("DISPLAY", name.c_str(), 1);
    if (!with_window_manager)
        return {};

    // Listening before openbox starts, so that no change of the root window's properties is missed.
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return "cannot open the display " + name + " of the Xvfb just started";
    auto old_handler = XSetErrorHandler(ignore_x_error);
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | StructureNotifyMask);
    XFlush(display);
    const int manager_out = ::open(manager_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string failure;
    try {
        m_manager = start_tied({"openbox", "--sm-disable"}, manager_out);
        failure = wait_for_manager(display, m_manager);
    } catch (const std::exception& e) {
        m_manager = -1;
        failure = e.what();
    }
    ::close(manager_out);
    XCloseDisplay(display);
    XSetErrorHandler(old_handler);
    if (!failure.empty())
        return "openbox on " + name + ": " + failure + ": " + said(manager_log);
    return {};
}

} // namespace gtk_test
