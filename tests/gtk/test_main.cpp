#include "support.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace gtk_test {

int run_tests_on_own_display(int argc, char** argv, bool with_window_manager) {
    testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing)
        return RUN_ALL_TESTS();

    // Set before GTK, WebKit or the window manager read them; the folder goes last, after the
    // display's programs have ended.
    const mirok_test::TempFolder own;
    const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                           {"XDG_DATA_HOME", "home/.local/share"},
                                                           {"XDG_STATE_HOME", "home/.local/state"},
                                                           {"XDG_CONFIG_HOME", "home/.config"},
                                                           {"XDG_CACHE_HOME", "home/.cache"}};
    for (auto [name, folder] : folders)
        ::setenv(name, own.folder(folder).c_str(), 1);
    // GTK's settings would otherwise be written through the session's settings service, which
    // keeps them in the user's own configuration folder.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::optional<OwnDisplay> display;
    try {
        display.emplace(with_window_manager, own.folder("logs"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    int status = RUN_ALL_TESTS();
    display.reset();
    // WebKit's processes stay until this process ends and may write to the data folders until they
    // go: they are ended (with anything else this process started and left) before the folders go.
    for (pid_t child : mirok_test::children_of(::getpid())) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}

} // namespace gtk_test
