// The test display's own start: a window manager that ends as it starts (as openbox sometimes does
// right after a new X server) is started again with a fresh server, and one that never comes up
// fails the start with what it said instead of letting the tests run without it.
#include "support.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace gtk_test;
using mirok_test::ScopedEnv;
using mirok_test::TempFolder;
namespace fs = std::filesystem;

namespace {

// The X servers this process has started and not yet reaped.
int own_x_servers() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto status = mirok_test::process_status(std::stoi(name));
        if (status && status->parent == ::getpid() &&
            mirok_test::read_file(entry.path() / "comm") == "Xvfb\n")
            ++count;
    }
    return count;
}

// An "openbox" first in PATH that fails the given number of times with the message of the real
// one, then runs the real one.
struct FailingManager {
    TempFolder tmp;
    ScopedEnv path;
    ScopedEnv display{"DISPLAY", std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY"))
                                                        : std::nullopt};

    explicit FailingManager(int failures) : path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH")) {
        mirok_test::write_file(
            tmp / "bin" / "openbox",
            "#!/bin/sh\n"
            "tries=" +
                (tmp / "tries").string() +
                "\n"
                "echo x >> \"$tries\"\n"
                "if [ \"$(wc -l < \"$tries\")\" -le " +
                std::to_string(failures) +
                " ]; then\n"
                "  echo 'Failed to open the display from the DISPLAY environment variable.' >&2\n"
                "  exit 1\n"
                "fi\n"
                "exec /usr/bin/openbox \"$@\"\n",
            true);
    }
    int tries() const {
        std::string text = mirok_test::read_file(tmp / "tries");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

} // namespace

TEST(OwnDisplay, AWindowManagerThatEndsAsItStartsIsStartedAgainOnAFreshServer) {
    FailingManager manager(1);
    const int servers_before = own_x_servers();
    {
        OwnDisplay display(true, manager.tmp.folder("logs"));
        EXPECT_EQ(manager.tries(), 2);
        // The second manager manages the display the tests then use.
        EXPECT_NE(capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id #"),
                  std::string::npos);
        EXPECT_EQ(own_x_servers(), servers_before + 1) << "the first server is still there";
    }
    EXPECT_EQ(own_x_servers(), servers_before);
}

TEST(OwnDisplay, AWindowManagerThatNeverComesUpFailsTheStartWithWhatItSaid) {
    FailingManager manager(1000);
    const int servers_before = own_x_servers();
    try {
        OwnDisplay display(true, manager.tmp.folder("logs"));
        ADD_FAILURE() << "the display started without its window manager";
    } catch (const std::runtime_error& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("openbox on :"), std::string::npos) << said;
        EXPECT_NE(said.find("the window manager ended: Failed to open the display"), std::string::npos)
            << said;
    }
    EXPECT_GT(manager.tries(), 1);
    EXPECT_EQ(own_x_servers(), servers_before);
}
