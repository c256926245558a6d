// The installed program's whole start with the development helper: the main window ends on the
// helper's page, the splash closes, the helper's output is in helper.log, the helper got the
// same secret that the window used as its entry key, and no helper is left after the program
// ends.
//
// How the test looks: the development helper logs every request and every page event to its
// standard output, which the program copies into helper.log; its page reports its own load with
// the page's address. The windows are looked up on the X server by title. The program is ended
// with SIGTERM, which the platform turns into the normal exit (and so the helper's stop).
#include "os/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using mirok_test::eventually;
using mirok_test::read_file;

// The standard output of a shell command.
std::string run(const std::string& command) {
    return mirok_test::capture({"/bin/sh", "-c", command});
}

// Visible top-level windows titled "Marrowkin", as "width height" per window.
std::vector<std::string> visible_windows() {
    std::vector<std::string> sizes;
    std::istringstream ids(run("xdotool search --onlyvisible --name '^Marrowkin$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        auto geometry = run("xdotool getwindowgeometry " + id + " 2>/dev/null");
        std::smatch size;
        if (std::regex_search(geometry, size, std::regex("Geometry: ([0-9]+)x([0-9]+)")))
            sizes.push_back(size[1].str() + " " + size[2].str());
    }
    return sizes;
}

} // namespace

TEST(EndToEnd, TheMainWindowIsHandedOverToTheDevelopmentHelper) {
    const std::string binary = MIROK_BINARY;
    if (binary.empty() || !fs::exists(binary))
        GTEST_SKIP() << "the roza-mirok executable is not built (it needs the GTK platform)";
    if (!std::getenv("DISPLAY") || run("command -v xdotool").empty())
        GTEST_SKIP() << "needs an X server (DISPLAY) and xdotool";

    const mirok_test::TempFolder folder;
    const fs::path& dir = folder.path();
    const fs::path home = dir / "home";
    fs::create_directories(dir / "user");

    auto env = os::current_environment();
    os::set_env(env, "MIROK_HOME", home.native());
    os::set_env(env, "MIROK_HELPER", "python");
    os::set_env(env, "HOME", (dir / "user").native());
    os::set_env(env, "SHELL", "/bin/sh");
    os::set_env(env, "XDG_DATA_HOME", (dir / "data").native());
    os::Fd output(::open((dir / "shell.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    os::SpawnRequest request{.program = binary, .args = {}, .env = env};
    request.in = os::Stdio::null();
    request.out = os::Stdio::from(output.get());
    request.err = os::Stdio::from(output.get());
    auto app = os::spawn(request);
    ASSERT_TRUE(app) << app.error().text();

    const fs::path log = home / "helper.log";
    const std::regex page_loaded(
        R"re(helper: page \{"kind": "loaded", "detail": null, "href": "http://127\.0\.0\.1:[0-9]+/"\})re");
    bool handed_over = eventually(
        [&] {
            std::string now = read_file(log);
            return std::regex_search(now, page_loaded);
        },
        3 * mirok_test::hang_guard);
    std::string text = read_file(log);
    EXPECT_TRUE(handed_over) << "helper.log:\n"
                             << text << "\nshell output:\n"
                             << read_file(dir / "shell.out");

    if (handed_over) {
        // The window entered with the secret the helper got, which the log does not show.
        EXPECT_NE(text.find("GET /desktop/enter?[hidden] HTTP"), std::string::npos) << text;
        EXPECT_NE(text.find("entry key accepted"), std::string::npos);
        EXPECT_NE(text.find("Marrowkin helper listening on http://127.0.0.1:"), std::string::npos);

        // One visible window: the main one (at least its minimum size); the splash is gone. The
        // page reports its load before the shell's own load event has revealed the main window
        // and queued the splash's close, so this is waited for too.
        std::vector<std::string> windows;
        int width = 0, height = 0;
        EXPECT_TRUE(eventually([&] {
            windows = visible_windows();
            if (windows.size() != 1)
                return false;
            std::istringstream(windows[0]) >> width >> height;
            return width >= 960 && height >= 600;
        }));
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_GE(width, 960);
        EXPECT_GE(height, 600);
    }

    std::smatch pid_line;
    ASSERT_TRUE(std::regex_search(text, pid_line, std::regex("helper: pid ([0-9]+)\n")));
    pid_t helper_pid = std::stoi(pid_line[1].str());

    ASSERT_TRUE(os::send_signal(app->pid(), SIGTERM));
    ASSERT_TRUE(mirok_test::wait_until_gone(app->pid())) << "the program did not end on SIGTERM";
    auto status = os::wait(*app);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_TRUE(mirok_test::wait_until_gone(helper_pid)) << "helper " << helper_pid << " left";
    EXPECT_NE(read_file(log).find("standard input closed"), std::string::npos);
}
