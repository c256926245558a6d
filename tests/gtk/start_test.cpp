// The start as the user sees it when the helper lets it down after its readiness reply: the
// failure page instead of a splash that never goes, and a way out while only the splash is up.
//
// The stand-in helper (tests/helper/fixtures/fake_helper.py) takes the development helper's
// place: the shell runs "python3" from PATH for it, and PATH here starts with a folder whose
// "python3" runs the stand-in in the mode the test names.
#include "support.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include "os/process.hpp"
#include "shell/context.hpp"
#include "shell/start.hpp"
#include "shell/supervision/helper_start.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/wait.h>

using namespace gtk_test;
using mirok_test::read_file;
using mirok_test::ScopedEnv;
using mirok_test::TempFolder;
namespace fs = std::filesystem;

namespace {

// A home folder, a user folder and a "python3" that runs the stand-in helper in the given mode.
struct StandIn {
    TempFolder tmp;
    fs::path home = tmp.folder("home");

    explicit StandIn(const std::string& mode) {
        tmp.folder("bin");
        auto python =
            tmp.file("bin/python3", "#!/bin/sh\nFAKE_HELPER_MODE=" + mode +
                                        " exec /usr/bin/python3 " MIROK_FIXTURES "/fake_helper.py \"$@\"\n");
        fs::permissions(python, fs::perms::owner_all);
    }

    // The environment the shell runs in: the stand-in first in PATH, a login shell that prints
    // nothing, and folders of the test's own.
    std::vector<std::pair<std::string, std::string>> variables() const {
        const char* path = std::getenv("PATH");
        return {{"MIROK_HELPER", "python"},
                {"MIROK_HOME", home.native()},
                {"HOME", tmp.folder("user").native()},
                {"XDG_DATA_HOME", (tmp / "user" / "data").native()},
                {"SHELL", "/bin/true"},
                {"PATH", (tmp / "bin").native() + ":" + (path ? path : "/usr/bin:/bin")}};
    }

    std::string log() const { return read_file(home / "helper.log"); }

    // The stand-in's process id, from its first line in the log.
    std::optional<pid_t> helper_pid() const {
        std::smatch pid;
        std::string text = log();
        if (!std::regex_search(text, pid, std::regex("mode [a-z-]+ pid ([0-9]+)")))
            return std::nullopt;
        return std::stoi(pid[1].str());
    }
};

} // namespace

// The helper answers the readiness probe and ends, so the window's navigation to its entry address
// fails: the main window is revealed on the embedded page with the message and the "failed"
// class, and the splash is gone.
TEST(GtkShellStart, AHelperThatEndsAfterItsReadinessReplyLeavesTheFailurePage) {
    StandIn stand_in("gone-after-ready");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto& [name, value] : stand_in.variables())
        env.push_back(std::make_unique<ScopedEnv>(name, value));

    PageServer server;
    auto context = roza_mirok::generated_context();
    context.identifier = unique_app_id();
    // The start runs as in the program, with its waits: the hand-over keeps its floor after the
    // start, so the embedded page has loaded when the navigation to the helper leaves it.
    auto builder = roza_mirok::make_builder({.helper_start = roza_mirok::run_helper_thread});
    auto setup = builder.setup;
    auto result = run_app(
        context, setup,
        [&](platform::App app) {
            ASSERT_TRUE(eventually([&] {
                auto main = app.window("main");
                auto visible = main ? main->is_visible() : platform::Result<bool>(false);
                return visible && *visible && !app.window("splash");
            })) << "log:\n"
                << stand_in.log();
            EXPECT_NE(stand_in.log().find("gone"), std::string::npos) << stand_in.log();

            auto page = ask_page(*app.window("main"), server, failure_page_look);
            ASSERT_TRUE(page);
            EXPECT_EQ(nlohmann::json::parse(*page, nullptr, false),
                      (nlohmann::json{{"page", "app://localhost/index.html"},
                                      {"said", roza_mirok::helper_page_did_not_load},
                                      {"failed", true}}))
                << *page;
        },
        std::move(builder));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// The helper answers the readiness probe and then never serves its page, so only the splash is
// on screen. Ctrl+Q, and a close of the splash by the window manager, end the program through its
// normal exit: status 0, and the helper was stopped (its input closed, it ended).
TEST(GtkShellStart, WithOnlyTheSplashUpCtrlQOrClosingItEndsTheProgram) {
    const std::string binary = MIROK_BINARY;
    if (binary.empty() || !fs::exists(binary))
        GTEST_SKIP() << "the roza-mirok executable is not built";
    enum class Way { ctrl_q, window_manager_close };
    for (Way way : {Way::ctrl_q, Way::window_manager_close}) {
        SCOPED_TRACE(way == Way::ctrl_q ? "Ctrl+Q" : "window manager close");
        StandIn stand_in("hold-page");
        auto env = os::current_environment();
        for (auto& [name, value] : stand_in.variables())
            os::set_env(env, name, value);
        os::set_env(env, "NO_AT_BRIDGE", "1");
        os::Fd output(
            ::open((stand_in.tmp / "shell.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A session bus of its own: under another one the program could find a running instance
        // (of another test) and hand its start over to it.
        os::SpawnRequest request{.program = "dbus-run-session", .args = {"--", binary}, .env = env};
        request.in = os::Stdio::null();
        request.out = os::Stdio::from(output.get());
        request.err = os::Stdio::from(output.get());
        auto app = os::spawn(request);
        ASSERT_TRUE(app) << app.error().text();

        // Handed over: the window asked for its entry page, which never comes.
        ASSERT_TRUE(eventually([&] {
            return stand_in.log().find("holding GET /desktop/enter") != std::string::npos;
        })) << stand_in.log()
            << read_file(stand_in.tmp / "shell.out");
        auto helper = stand_in.helper_pid();
        ASSERT_TRUE(helper);
        std::optional<std::string> splash;
        ASSERT_TRUE(eventually([&] {
            auto shown = capture({"xdotool", "search", "--onlyvisible", "--name", "^Marrowkin$"});
            if (shown.empty() || shown.find('\n') != shown.size() - 1)
                return false;
            splash = shown.substr(0, shown.size() - 1);
            return geometry(*splash).width == 560;
        })) << "only the splash is on screen";

        if (way == Way::ctrl_q) {
            // The splash has the focus and takes keys, though it shows no menu.
            ASSERT_TRUE(eventually([&] { return capture({"xdotool", "getwindowfocus"}) == *splash + "\n"; }));
            capture({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
        } else {
            wm_close(*splash);
        }

        ASSERT_TRUE(mirok_test::wait_until_gone(app->pid())) << "the program is still running";
        auto status = os::wait(*app);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_TRUE(mirok_test::wait_until_gone(*helper)) << "helper " << *helper << " left";
        EXPECT_NE(stand_in.log().find("input closed"), std::string::npos) << stand_in.log();
    }
}
