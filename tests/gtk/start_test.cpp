// The start as the user sees it when the helper lets it down after its readiness reply: the
// failure page instead of a splash that never goes, and a way out while only the splash is up.
//
// The stand-in helper (tests/helper/fixtures/fake_helper.py) takes the development helper's
// place: the shell runs "python3" from PATH for it, and PATH here starts with a folder whose
// "python3" runs the stand-in in the mode the test names.
#include "support.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_folder.hpp"

#include "os/process.hpp"
#include "shell/context.hpp"
#include "shell/start.hpp"
#include "shell/supervision/hand_over.hpp"
#include "shell/supervision/helper_start.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <regex>
#include <sys/wait.h>

using namespace gtk_test;
using mirok_test::read_file;
using mirok_test::ScopedEnv;
using mirok_test::TempFolder;
using platform::App;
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

    // The same environment for a shell run inside the test process, for as long as it is held.
    std::vector<std::unique_ptr<ScopedEnv>> set_in_process() const {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (auto& [name, value] : variables())
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        return env;
    }

    // The context of a shell run inside the test process: its resource folder holds no helper, so
    // python3, the stand-in, is run.
    platform::Context context() const {
        auto context = roza_mirok::generated_context();
        context.identifier = unique_app_id();
        context.resource_dir = tmp.path();
        return context;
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

// The main window on screen without the splash, on the embedded page showing the message that the
// helper's page did not load.
void expect_the_page_did_not_load(App app, PageServer& server) {
    ASSERT_TRUE(eventually([&] {
        auto main = app.window("main");
        auto visible = main ? main->is_visible() : platform::Result<bool>(false);
        return visible && *visible && !app.window("splash");
    }));
    auto page = ask_page(*app.window("main"), server, failure_page_look);
    ASSERT_TRUE(page);
    EXPECT_EQ(nlohmann::json::parse(*page, nullptr, false),
              (nlohmann::json{{"page", "app://localhost/index.html"},
                              {"said", roza_mirok::helper_page_did_not_load},
                              {"failed", true}}))
        << *page;
}

} // namespace

// The helper answers the readiness probe and ends, so the window's navigation to its entry address
// fails: the main window is revealed on the embedded page with the message and the "failed"
// class, and the splash is gone.
TEST(GtkShellStart, AHelperThatEndsAfterItsReadinessReplyLeavesTheFailurePage) {
    StandIn stand_in("gone-after-ready");
    auto env = stand_in.set_in_process();
    PageServer server;
    auto context = stand_in.context();
    // The start runs as in the program, with its waits: the hand-over keeps its floor after the
    // start, so the embedded page has loaded when the navigation to the helper leaves it.
    auto builder = roza_mirok::make_builder({.helper_start = roza_mirok::run_helper_thread});
    auto setup = builder.setup;
    auto result = run_app(
        context, setup,
        [&](platform::App app) {
            expect_the_page_did_not_load(app, server);
            EXPECT_NE(stand_in.log().find("gone"), std::string::npos) << stand_in.log();
        },
        std::move(builder));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// The program run as a user starts it, with the stand-in helper answering its readiness probe and
// never serving its entry page, so that only the splash is on screen.
class SplashOnly {
  public:
    SplashOnly() : m_stand_in("hold-page") {}

    // Starts the program and waits until its entry page is held and the splash is the one window
    // on screen; false when that never comes.
    bool start() {
        const std::string binary = MIROK_BINARY;
        auto env = os::current_environment();
        for (auto& [name, value] : m_stand_in.variables())
            os::set_env(env, name, value);
        os::set_env(env, "NO_AT_BRIDGE", "1");
        os::Fd output(
            ::open((m_stand_in.tmp / "shell.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A session bus of its own: under another one the program could find a running instance
        // (of another test) and hand its start over to it.
        os::SpawnRequest request{.program = "dbus-run-session", .args = {"--", binary}, .env = env};
        request.in = os::Stdio::null();
        request.out = os::Stdio::from(output.get());
        request.err = os::Stdio::from(output.get());
        auto app = os::spawn(request);
        if (!app) {
            ADD_FAILURE() << app.error().text();
            return false;
        }
        m_app = std::move(*app);
        // Handed over: the window asked for its entry page, which never comes.
        if (!eventually(
                [&] { return m_stand_in.log().find("holding GET /desktop/enter") != std::string::npos; })) {
            ADD_FAILURE() << m_stand_in.log() << read_file(m_stand_in.tmp / "shell.out");
            return false;
        }
        m_helper = m_stand_in.helper_pid();
        if (!m_helper)
            return false;
        std::string shown;
        bool found = eventually([&] {
            shown = capture({"xdotool", "search", "--onlyvisible", "--name", "^Marrowkin$"});
            if (shown.empty() || shown.find('\n') != shown.size() - 1)
                return false;
            m_splash = shown.substr(0, shown.size() - 1);
            return geometry(m_splash).width == 560;
        });
        if (!found)
            ADD_FAILURE() << "windows named Marrowkin on screen: " << shown;
        return found;
    }

    const std::string& splash() const { return m_splash; }
    std::string focus() const { return capture({"xdotool", "getwindowfocus"}); }
    bool splash_has_focus() const { return focus() == m_splash + "\n"; }

    // Expects the program to end through its normal exit: status 0, and the helper stopped (its
    // input closed, it ended).
    void expect_normal_end() {
        ASSERT_TRUE(mirok_test::wait_until_gone(m_app.pid())) << "the program is still running";
        auto status = os::wait(m_app);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_TRUE(mirok_test::wait_until_gone(*m_helper)) << "helper " << *m_helper << " left";
        EXPECT_NE(m_stand_in.log().find("input closed"), std::string::npos) << m_stand_in.log();
    }

    // A program the test could not end leaves nothing behind for the cases that follow: the
    // session bus's runner, the program under it and its helper go.
    ~SplashOnly() {
        if (m_app.pid() <= 0 || m_app.status())
            return;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            pid_t pid = std::stoi(name);
            if (auto status = mirok_test::process_status(pid); status && status->parent == m_app.pid())
                ::kill(pid, SIGKILL);
        }
        m_app.kill_and_reap();
        if (m_helper)
            ::kill(*m_helper, SIGKILL);
    }

  private:
    StandIn m_stand_in;
    os::Child m_app;
    std::optional<pid_t> m_helper;
    std::string m_splash;
};

const bool binary_built = !std::string(MIROK_BINARY).empty() && fs::exists(MIROK_BINARY);

// The splash is an ordinary window to the window manager: its close (Alt+F4, or the close asked
// for from a window list) ends the program through its normal exit, with the helper stopped.
TEST(GtkShellStart, TheWindowManagerClosesTheSplashAndTheProgramEnds) {
    if (!binary_built)
        GTEST_SKIP() << "the roza-mirok executable is not built";
    enum class Way { alt_f4, window_list };
    for (Way way : {Way::alt_f4, Way::window_list}) {
        SCOPED_TRACE(way == Way::alt_f4 ? "Alt+F4" : "close from the window list");
        SplashOnly run;
        ASSERT_TRUE(run.start()) << "only the splash is on screen";
        if (way == Way::alt_f4) {
            ASSERT_TRUE(eventually([&] { return run.splash_has_focus(); }));
            capture({"xdotool", "key", "--clearmodifiers", "alt+F4"});
        } else {
            // As a task bar does: the window manager is asked to close the window.
            capture({"wmctrl", "-i", "-c", run.splash()});
        }
        run.expect_normal_end();
    }
}

// Another program takes the focus; a click on the splash, or Alt+Tab, gives it back, and Ctrl+Q
// then reaches the program, which ends through its normal exit.
TEST(GtkShellStart, TheSplashTakesTheFocusBackAndQuitsWithCtrlQ) {
    if (!binary_built)
        GTEST_SKIP() << "the roza-mirok executable is not built";
    enum class Way { click, alt_tab };
    for (Way way : {Way::click, Way::alt_tab}) {
        SCOPED_TRACE(way == Way::click ? "click" : "Alt+Tab");
        SplashOnly run;
        ASSERT_TRUE(run.start()) << "only the splash is on screen";
        ASSERT_TRUE(eventually([&] { return run.splash_has_focus(); }));

        os::SpawnRequest request{.program = "xmessage",
                                 .args = {"-geometry", "300x200+10+10", "another program"},
                                 .env = os::current_environment()};
        request.in = os::Stdio::null();
        request.err = os::Stdio::null();
        auto other = os::spawn(request);
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE(eventually([&] {
            return capture({"xdotool", "getwindowfocus", "getwindowname"}) == "xmessage\n";
        })) << "the other program did not take the focus";

        if (way == Way::click)
            capture({"xdotool", "mousemove", "--window", run.splash(), "280", "170", "click", "1"});
        else
            capture({"xdotool", "key", "--clearmodifiers", "alt+Tab"});
        ASSERT_TRUE(eventually([&] { return run.splash_has_focus(); }))
            << "the splash did not take the focus";
        capture({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
        run.expect_normal_end();
    }
}

// The helper answers its readiness probe, but its entry page never shows: it never answers, or it
// sends the window to an outside address, which the window refuses. At the entry page's bound the
// main window is revealed on the failure page and the splash is gone. The start runs on a manual
// clock, so the 30 s pass at once.
TEST(GtkShellStart, AnEntryPageThatNeverShowsEndsOnTheFailurePageAtItsBound) {
    for (std::string mode : {"hold-page", "entry-leaves"}) {
        SCOPED_TRACE(mode);
        StandIn stand_in(mode);
        auto env = stand_in.set_in_process();
        PageServer server;
        auto context = stand_in.context();
        mirok_test::ManualClock clock;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto builder = roza_mirok::make_builder({.helper_start = [&clock, ended](App app) {
            roza_mirok::start_helper(app, {.clock = &clock});
            *ended = true;
        }});
        auto setup = builder.setup;
        auto result = run_app(
            context, setup,
            [&](App app) {
                const std::string asked =
                    mode == "hold-page" ? "holding GET /desktop/enter" : "sending away GET /desktop/enter";
                ASSERT_TRUE(eventually([&] { return stand_in.log().find(asked) != std::string::npos; }))
                    << stand_in.log();
                EXPECT_EQ(app.window("main")->is_visible(), false);
                EXPECT_TRUE(app.window("splash"));

                clock.run_out_blocked_waits([&] { return ended->load(); });
                expect_the_page_did_not_load(app, server);
            },
            std::move(builder));
        // The start must not outlive its clock, whatever the driver saw.
        clock.run_out_blocked_waits([&] { return ended->load(); });
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
    }
}

// With only the splash on screen, the dialogs of the menu (the folder picker of Ctrl+O, About)
// show above the splash, which is kept above other windows.
TEST(GtkShellStart, DialogsOpenedWhileOnlyTheSplashIsUpShowAboveIt) {
    enum class Dialog { folder_picker, about };
    for (Dialog dialog : {Dialog::folder_picker, Dialog::about}) {
        SCOPED_TRACE(dialog == Dialog::folder_picker ? "Ctrl+O" : "About");
        TempFolder tmp;
        ScopedEnv home("MIROK_HOME", tmp.folder("home").native());
        auto context = roza_mirok::generated_context();
        context.identifier = unique_app_id();
        // No helper starts: the splash stays the one window on screen.
        auto builder = roza_mirok::make_builder({});
        auto setup = builder.setup;
        auto result = run_app(
            context, setup,
            [&](App app) {
                std::string splash;
                ASSERT_TRUE(eventually([&] {
                    auto shown = capture({"xdotool", "search", "--onlyvisible", "--name", "^Marrowkin$"});
                    if (shown.empty() || shown.find('\n') != shown.size() - 1)
                        return false;
                    splash = shown.substr(0, shown.size() - 1);
                    return geometry(splash).width == 560;
                }));
                ASSERT_TRUE(eventually([&] {
                    return capture({"xdotool", "getwindowfocus"}) == splash + "\n";
                }));
                const Geometry g = geometry(splash);
                const int x = g.x + g.width / 2, y = g.y + g.height / 2;
                // The splash's page has painted once its middle holds still on something other
                // than the bare background.
                std::string before;
                ASSERT_TRUE(eventually([&] {
                    std::string now = pixel(x, y);
                    bool still = now == before && now != "#132629";
                    before = now;
                    return still;
                }));

                std::string title;
                if (dialog == Dialog::folder_picker) {
                    title = "Open a folder";
                    capture({"xdotool", "key", "--clearmodifiers", "ctrl+o"});
                } else {
                    title = "About Marrowkin";
                    // The menu's "about" action, as a desktop that shows the application's menu
                    // runs it.
                    ASSERT_TRUE(app.post([] {
                        GList* toplevels = gtk_window_list_toplevels();
                        for (GList* l = toplevels; l; l = l->next)
                            if (GtkApplication* owner = gtk_window_get_application(GTK_WINDOW(l->data))) {
                                g_action_group_activate_action(G_ACTION_GROUP(owner), "about", nullptr);
                                break;
                            }
                        g_list_free(toplevels);
                    }));
                }
                std::optional<std::string> shown;
                ASSERT_TRUE(eventually([&] {
                    shown = x_window(title);
                    return shown && geometry(*shown).viewable;
                })) << title
                    << " did not show";
                // The dialog covers the splash's middle, and the splash is still on screen beneath it.
                EXPECT_TRUE(eventually([&] { return pixel(x, y) != before; }))
                    << "the dialog is beneath the splash";
                EXPECT_TRUE(geometry(splash).viewable);
                auto stacking = capture({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
                auto hex = [](const std::string& id) {
                    char text[32];
                    std::snprintf(text, sizeof text, "0x%lx", std::stoul(id));
                    return std::string(text);
                };
                EXPECT_LT(stacking.find(hex(splash)), stacking.find(hex(*shown))) << stacking;

                // Closed, so that nothing of this case is left on the test's screen.
                capture({"wmctrl", "-i", "-c", *shown});
                EXPECT_TRUE(eventually([&] { return !geometry(*shown).viewable; }));
            },
            std::move(builder));
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
    }
}
