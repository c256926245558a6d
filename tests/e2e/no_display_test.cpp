// The program started where there is no display: it says so and ends with status 101, before any
// window or helper exists.
#include "os/process.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>

namespace fs = std::filesystem;

// Skips rather than fails when the executable path given by the build is empty or the file does
// not exist.
TEST(EndToEnd, WithoutADisplayTheProgramSaysSoAndEndsWithStatus101) {
    const std::string binary = MIROK_BINARY;
    if (binary.empty() || !fs::exists(binary))
        GTEST_SKIP() << "the roza-mirok executable is not built (it needs the GTK platform)";
    // A display number no X server has: neither its socket nor its lock file exists.
    int number = 90;
    // Counts up from 90 and stops at the first number with neither file; if X90 exists, for
    // example, ":91" is used.
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
    const std::string display = ":" + std::to_string(number);

    mirok_test::TempFolder tmp;
    const fs::path& dir = tmp.path();
    auto env = os::current_environment();
    os::set_env(env, "DISPLAY", display);
    // After this, the only display the environment names is the unused X one.
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("GDK_BACKEND=");
    });
    os::set_env(env, "MIROK_HOME", (dir / "home").native());
    os::set_env(env, "MIROK_HELPER", "python");
    os::Fd err(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    os::SpawnRequest request{.program = binary, .args = {}, .env = env};
    request.in = os::Stdio::null();
    request.out = os::Stdio::null();
    request.err = os::Stdio::from(err.get());
    auto app = os::spawn(request);
    ASSERT_TRUE(app) << app.error().text();
    auto ended = os::wait(*app);
    ASSERT_TRUE(ended);
    const int status = *ended;

    // WEXITSTATUS is meaningful only after a normal exit, so a death by signal is reported
    // instead.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 101);
    // The whole of standard error must be exactly this one line.
    EXPECT_EQ(mirok_test::read_file(dir / "stderr"),
              "Marrowkin could not start: cannot open display \"" + display + "\"\n");
    // No helper.log shows that the program ended before it started the helper.
    EXPECT_FALSE(fs::exists(dir / "home" / "helper.log")) << "the helper start ran";
}
