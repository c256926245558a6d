// Keys reach the focused page before the menu: the page's keydown listener sees the shortcuts of
// the Edit menu, copy and paste work in its text fields, a shortcut the page consumes stays with
// the page, and one it leaves alone still reaches the menu.
#include "support.hpp"
#include "support/recorder.hpp"

#include "shell/folders.hpp"
#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace gtk_test;
using platform::App;

TEST(GtkShellKeys, ThePageSeesShortcutsFirstAndTheMenuGetsWhatItLeaves) {
    PageServer server;
    // The page reports every Ctrl key it sees and what lands in its second field; it consumes
    // Ctrl+R and nothing else.
    auto context = test_context(
        {{"/index.html",
          "<!doctype html><html><head>" + report_script(server) +
              "</head><body onload=\"report('loaded')\"><textarea id=a>hello keys</textarea><input id=b>"
              "<script>addEventListener('keydown', e => { if (!e.ctrlKey || e.key.length != 1) return;"
              " report('keydown ctrl+' + e.key.toLowerCase()); if (e.key == 'r') e.preventDefault(); });"
              "document.getElementById('b').addEventListener('input', e => report('b=' + e.target.value));"
              "</script></body></html>"}});
    mirok_test::Recorder<std::string> ids;
    auto setup = [&](App& app) -> platform::Result<> {
        if (auto r = set_recorded_menu(app, roza_mirok::build_menu(), roza_mirok::handle_menu_event, ids); !r)
            return r;
        if (auto r = app.create_window(main_window("Keys Test")); !r)
            return std::unexpected(r.error());
        return {};
    };
    platform::Builder builder;
    builder.plugin(platform::Plugin::dialog);
    auto result = run_app(
        context, setup,
        [&](App app) {
            ASSERT_TRUE(server.wait_for("loaded"));
            ASSERT_TRUE(focus_page("Keys Test", 450, 400));
            ASSERT_TRUE(app.window("main")->eval("document.getElementById('a').focus()"));

            capture({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
            EXPECT_TRUE(server.wait_for("keydown ctrl+a")) << testing::PrintToString(server.messages());
            capture({"xdotool", "key", "--clearmodifiers", "ctrl+c"});
            EXPECT_TRUE(server.wait_for("keydown ctrl+c")) << testing::PrintToString(server.messages());

            // What was selected and copied in the first field pastes into the second.
            ASSERT_TRUE(app.window("main")->eval("document.getElementById('b').focus()"));
            capture({"xdotool", "key", "--clearmodifiers", "ctrl+v"});
            EXPECT_TRUE(server.wait_for("b=hello keys")) << testing::PrintToString(server.messages());

            // Ctrl+R is the page's; Ctrl+O it leaves to the menu, which opens the folder picker.
            capture({"xdotool", "key", "--clearmodifiers", "ctrl+r"});
            EXPECT_TRUE(server.wait_for("keydown ctrl+r"));
            capture({"xdotool", "key", "--clearmodifiers", "ctrl+o"});
            EXPECT_TRUE(server.wait_for("keydown ctrl+o"));
            EXPECT_TRUE(ids.wait_for("open-folder"));
            std::optional<std::string> picker;
            EXPECT_TRUE(eventually([&] {
                picker = x_window(std::string(roza_mirok::folder_picker_title));
                return picker && geometry(*picker).viewable;
            }));
            EXPECT_EQ(ids.items(), std::vector<std::string>{"open-folder"});
            EXPECT_EQ(std::ranges::count(server.messages(), "loaded"), 1) << "the page was reloaded";
            if (picker)
                capture({"xdotool", "key", "--window", *picker, "Escape"});
        },
        builder);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// Quit and Close Window are the application's, as a browser keeps them: a page that prevents every
// key it sees cannot keep the user in. The page still sees the other keys first.
TEST(GtkShellKeys, QuitAndCloseWindowActWhateverThePagePrevents) {
    struct Case {
        std::string key;
        bool application_ends; // else only "main" closes
    };
    for (const Case& c : {Case{"ctrl+q", true}, Case{"ctrl+w", false}}) {
        SCOPED_TRACE(c.key);
        PageServer server;
        auto context = test_context(
            {{"/index.html",
              "<!doctype html><html><head>" + report_script(server) +
                  "</head><body onload=\"report('loaded')\"><textarea autofocus></textarea><script>"
                  "addEventListener('keydown', e => { if (!e.ctrlKey || e.key.length != 1) return;"
                  " report('keydown ctrl+' + e.key.toLowerCase()); e.preventDefault(); }, true);"
                  "</script></body></html>"}});
        mirok_test::Recorder<std::string> ids;
        auto setup = [&](App& app) -> platform::Result<> {
            if (auto r = set_recorded_menu(app, roza_mirok::build_menu(), roza_mirok::handle_menu_event, ids);
                !r)
                return r;
            if (auto r = app.create_window(main_window("Prevented Keys")); !r)
                return std::unexpected(r.error());
            // Keeps the application up when "main" closes: the user closed a window, not the last.
            auto other = main_window("Other Window");
            other.label = "other";
            if (auto r = app.create_window(std::move(other)); !r)
                return std::unexpected(r.error());
            return {};
        };
        platform::Builder builder;
        builder.plugin(platform::Plugin::dialog);
        auto result = run_app(
            context, setup,
            [&](App app) {
                ASSERT_TRUE(server.wait_for("loaded"));
                ASSERT_TRUE(focus_page("Prevented Keys", 450, 400));
                capture({"xdotool", "key", "--clearmodifiers", "ctrl+e"});
                ASSERT_TRUE(server.wait_for("keydown ctrl+e")) << "the page does not prevent keys";
                capture({"xdotool", "key", "--clearmodifiers", c.key});
                EXPECT_TRUE(eventually([&] { return !app.window("main"); }));
                if (!c.application_ends) {
                    sync(app);
                    EXPECT_TRUE(app.window("other"));
                }
                EXPECT_EQ(std::ranges::count(server.messages(), "keydown " + c.key), 0)
                    << "the page got the key first";
            },
            builder);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        const bool exited = std::ranges::count(result.events, platform::RunEvent::Kind::exit) > 0;
        EXPECT_TRUE(exited);
        EXPECT_TRUE(ids.items().empty()) << "Quit and Close Window are the platform's own items";
    }
}
