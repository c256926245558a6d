/*
 * Checks the shell's start-up on the testing platform: the plugins it loads, the order of menu and
 * window calls, when the two background threads start, each window setting of splash and main, the
 * empty shared state, and how a failed main window ends the run. The navigation filter of main is
 * checked against the Helper's url: before it is set only the embedded page loads, and after it
 * the helper origin loads too. Each test builds its own RunningShell, and most sync with the
 * backend before reading records so that work posted to the event loop has landed.
 */
#include "running_shell.hpp"
#include "support/eventually.hpp"

#include "shell/navigation.hpp"
#include "shell/supervision/helper.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace roza_mirok::test {
namespace {

using platform::Color;
using platform::PageLoadEvent;
using platform::Size;
using platform::testing::WindowRecord;

TEST(SetupApp, BuildsPluginsStateMenuAndWindowsInOrder) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    // Sync first: the window-event handler is registered through the loop, so without a turn its
    // journal entry may still be missing.
    ASSERT_TRUE(shell.backend().sync());

    EXPECT_EQ(shell.backend().plugins(), (std::vector{platform::Plugin::dialog, platform::Plugin::updater}));
    // The window-event handler is registered through the event loop, so it lands after the hook.
    EXPECT_EQ(shell.backend().journal(),
              (std::vector<std::string>{"set_menu", "on_menu_event", "create_window splash",
                                        "create_window main", "on_window_event main"}));
    EXPECT_TRUE(shell.backend().has_menu_handler());
}

TEST(SetupApp, StartsBothBackgroundThreadsOnceBothWindowsExist) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    // Each body records its name and whether both windows already exist when it runs, then wakes
    // the waiting test.
    auto body = [&](std::string name) {
        return [&, name](platform::App app) {
            std::string entry =
                name + (app.window("splash") && app.window("main") ? " with windows" : " early");
            std::lock_guard guard(lock);
            seen.push_back(entry);
            changed.notify_all();
        };
    };
    RunningShell shell({}, BackgroundThreads{body("helper-start"), body("update-loop")});
    ASSERT_TRUE(shell.ready());
    std::unique_lock guard(lock);
    // Waits up to hang_guard for both entries; sorting removes the order in which the two threads
    // happened to finish.
    ASSERT_TRUE(changed.wait_for(guard, mirok_test::hang_guard, [&] { return seen.size() == 2; }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"helper-start with windows", "update-loop with windows"}));
}

// Formats a colour as #rrggbb/aa in two-digit lower-case hex, e.g. r 0x13, g 0x26, b 0x29, a 0xff
// gives "#132629/ff"; the 16-byte buffer holds those ten characters and the terminator.
std::string text(const std::optional<Color>& c) {
    if (!c)
        return "none";
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x/%02x", c->r, c->g, c->b, c->a);
    return buf;
}
// Width by height, e.g. 560x340; an empty size prints none, like an empty colour.
std::string text(const std::optional<Size>& s) {
    return s ? std::to_string(s->width) + "x" + std::to_string(s->height) : "none";
}
std::string text(bool b) {
    return b ? "yes" : "no";
}

TEST(SetupApp, WindowSettings) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    ASSERT_TRUE(shell.backend().sync());
    auto splash = shell.backend().window("splash");
    auto main = shell.backend().window("main");
    ASSERT_TRUE(splash && main);

    // One setting per row: how to read it from a window record and the text expected for splash
    // and for main, so a failure names the setting.
    struct Row {
        const char* setting;
        std::function<std::string(const WindowRecord&)> read;
        std::string splash;
        std::string main;
    };
    const std::vector<Row> table = {
        {"label", [](auto& w) { return w.settings.label; }, "splash", "main"},
        {"page", [](auto& w) { return w.settings.page; }, "splash.html", "index.html"},
        {"title", [](auto& w) { return w.settings.title; }, "Marrowkin", "Marrowkin"},
        {"inner size", [](auto& w) { return text(w.settings.inner_size); }, "560x340", "1360x860"},
        {"minimum inner size", [](auto& w) { return text(w.settings.min_inner_size); }, "none", "960x600"},
        {"resizable", [](auto& w) { return text(w.settings.resizable); }, "no", "yes"},
        {"decorations", [](auto& w) { return text(w.settings.decorations); }, "no", "yes"},
        {"always on top", [](auto& w) { return text(w.settings.always_on_top); }, "yes", "no"},
        {"visible when created", [](auto& w) { return text(w.settings.visible); }, "yes", "no"},
        {"centred", [](auto& w) { return text(w.settings.centered); }, "yes", "yes"},
        {"window background", [](auto& w) { return text(w.settings.window_background); }, "#132629/ff",
         "#132629/ff"},
        {"web-view background", [](auto& w) { return text(w.settings.webview_background); }, "#132629/ff",
         "#132629/ff"},
        {"navigation handler", [](auto& w) { return text(bool(w.settings.on_navigation)); }, "no", "yes"},
        {"page-load handler", [](auto& w) { return text(bool(w.settings.on_page_load)); }, "no", "yes"},
        {"window-event handler", [](auto& w) { return text(w.has_window_event_handler); }, "no", "yes"},
        {"visible after set-up", [](auto& w) { return text(w.visible); }, "yes", "no"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.read(*splash), row.splash) << row.setting;
        EXPECT_EQ(row.read(*main), row.main) << row.setting;
    }
}

TEST(SetupApp, SharedStateIsEmptyAfterStartUp) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& helper = shell.app().state<Helper>();
    // The guard is a temporary inside the comma expression, so it holds url_lock until the whole
    // comparison is done; the same pattern reads pending, downloaded and notice under their own
    // locks.
    EXPECT_EQ((std::lock_guard(helper.url_lock), helper.url), "");
    EXPECT_TRUE(helper.child.empty());
    EXPECT_TRUE(helper.login_shell.empty());
    EXPECT_FALSE((std::lock_guard(helper.pending_lock), helper.pending.has_value()));
    auto& updates = shell.app().state<update::Updates>();
    EXPECT_FALSE((std::lock_guard(updates.downloaded_lock), updates.downloaded.has_value()));
    EXPECT_FALSE((std::lock_guard(updates.notice_lock), updates.notice.has_value()));
}

TEST(SetupApp, MainStaysHiddenWhenItsEmbeddedPageHasLoaded) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    // A finished load of main's embedded page does not show it: main stays hidden and the splash
    // stays open.
    ASSERT_TRUE(
        shell.backend().fire_page_load("main", PageLoadEvent::finished, "app://localhost/index.html"));
    ASSERT_TRUE(shell.backend().sync());
    EXPECT_FALSE(shell.backend().window("main")->visible);
    EXPECT_TRUE(shell.backend().window("splash")->open);
}

TEST(SetupApp, FailureToCreateMainEndsTheApplicationAndKeepsWhatWasMade) {
    platform::testing::Options options;
    // failing_window makes creating main fail; set-up stops there, stop returns 1, the same
    // message goes to the backend and to the error lines, and the menu and splash made before main
    // remain.
    options.failing_window = "main";
    RunningShell shell(options);
    EXPECT_FALSE(shell.ready());
    EXPECT_EQ(shell.stop(), 1);
    const std::string message =
        "Failed to setup app: error encountered during setup hook: could not create the window \"main\"";
    EXPECT_EQ(shell.backend().setup_error(), message);
    EXPECT_EQ(shell.error_lines(), std::vector<std::string>{message});
    EXPECT_TRUE(shell.backend().menu().has_value());
    EXPECT_TRUE(shell.backend().window("splash").has_value());
    EXPECT_FALSE(shell.backend().window("main").has_value());
}

TEST(NavigationFilter, KeepsEmbeddedPagesAndTheHelperOriginOnly) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    struct Case {
        const char* address;
        bool before_hand_over;
        bool after_hand_over;
    };
    // Each case gives the answer before and after the hand-over; only the embedded page loads
    // before it, and afterwards only the exact helper origin is added, not another port, host
    // name, scheme or about:blank.
    const Case cases[] = {
        {"app://localhost/index.html", true, true},
        {"http://127.0.0.1:4567/desktop/enter?key=ab", false, true},
        {"http://127.0.0.1:4567/", false, true},
        {"http://127.0.0.1:4568/", false, false},
        {"http://localhost:4567/", false, false},
        {"https://example.com/", false, false},
        {"about:blank", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backend.fire_navigation("main", c.address), c.before_hand_over) << c.address;
    {
        auto& helper = shell.app().state<Helper>();
        std::lock_guard lock(helper.url_lock);
        helper.url = "http://127.0.0.1:4567";
    }
    for (const auto& c : cases)
        EXPECT_EQ(backend.fire_navigation("main", c.address), c.after_hand_over) << c.address;
}

} // namespace
} // namespace roza_mirok::test
