// The main window when the process that runs its page ends, as in a crash: Reload brings the page
// back, by key or from the menu, and nothing blames the helper, which still runs.
#include "page_process.hpp"
#include "support.hpp"
#include "support/recorder.hpp"

#include "shell/menu.hpp"
#include "shell/supervision/helper.hpp"
#include "shell/windows.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace gtk_test;
using platform::App;

// Runs twice, reloading by Ctrl+R through xdotool and by a direct call to the menu handler. Each
// pass has its own server and application.
TEST(GtkPageProcess, AfterThePageProcessEndsReloadBringsThePageBack) {
    for (const bool by_key : {true, false}) {
        SCOPED_TRACE(by_key ? "Ctrl+R" : "the menu's Reload");
        PageServer server;
        // The autofocused textarea gives the page the keyboard focus, so Ctrl+R reaches it. Each
        // DOMContentLoaded reports page-loaded, so the server counts loads.
        server.page(
            "/page.html", "text/html",
            "<!doctype html><html><head>" + report_script(server) +
                "</head><body><textarea autofocus></textarea><script>"
                "addEventListener('DOMContentLoaded', () => report('page-loaded'));</script></body></html>");
        mirok_test::Recorder<std::string> ids;
        auto setup = [&](App& app) -> platform::Result<> {
            {
                // The helper's address points at the test server, set under its lock before the
                // main window is created.
                auto& helper = app.state<roza_mirok::Helper>();
                std::lock_guard lock(helper.url_lock);
                helper.url = server.base();
            }
            // ids records each menu event id that passes through the recorded menu.
            if (auto r = set_recorded_menu(app, roza_mirok::build_menu(), roza_mirok::handle_menu_event, ids);
                !r)
                return r;
            if (auto r = app.create_window(roza_mirok::main_window_settings(app)); !r)
                return std::unexpected(r.error());
            return {};
        };
        platform::Builder builder;
        builder.plugin(platform::Plugin::dialog);
        builder.manage(std::make_shared<roza_mirok::Helper>());
        builder.manage(std::make_shared<roza_mirok::update::Updates>());
        auto result = run_app(
            test_context({{"/index.html", "<!doctype html><p>embedded</p>"}}), setup,
            [&](App app) {
                auto main = app.window("main");
                ASSERT_TRUE(main);
                ASSERT_TRUE(main->navigate(server.base() + "/page.html"));
                ASSERT_TRUE(server.wait_for("page-loaded"));
                ASSERT_TRUE(focus_page("Marrowkin", 450, 300)) << "the helper page reveals the window";

                // Returns only once the main window's view has heard that its process ended.
                ASSERT_TRUE(kill_page_process(app, "Marrowkin"));
                EXPECT_EQ(main->url(), server.base() + "/page.html") << "the window still shows the page";
                if (by_key)
                    capture({"xdotool", "key", "--clearmodifiers", "ctrl+r"});
                else
                    roza_mirok::handle_menu_event(app, "reload");
                // At least two loads: the first and the one after the reload.
                EXPECT_TRUE(server.wait_until(
                    [](const auto& messages) { return std::ranges::count(messages, "page-loaded") >= 2; }));
                // The direct call to handle_menu_event bypasses the recorder, so only the key path
                // records "reload".
                EXPECT_EQ(ids.items(),
                          by_key ? std::vector<std::string>{"reload"} : std::vector<std::string>{});
                EXPECT_EQ(main->url(), server.base() + "/page.html");
                auto& helper = app.state<roza_mirok::Helper>();
                // A failure left at nullopt means the shell never switched to its failure page.
                std::lock_guard lock(helper.failure_lock);
                EXPECT_EQ(helper.failure, std::nullopt) << "no failure page was shown";
            },
            builder);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
    }
}
