// Every message to the page, evaluated in a real WebKit page: the page must receive exactly the
// text that was sent, whatever characters it holds, and receive it while a load of it hangs.
#include "page_process.hpp"
#include "support.hpp"

#include "page/message.hpp"
#include "shell/menu.hpp"
#include "shell/supervision/helper.hpp"
#include "shell/windows.hpp"
#include "update/notices.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace gtk_test;
using platform::App;

namespace {

// Listens as the helper's page and the embedded page do, and reports what arrived.
std::string listening_page(const PageServer& server) {
    // The page reports each event's detail, and for links and updates also the matching window
    // global, so one text is checked both ways. The observer on #said reports the body class with
    // the text, which is how a Failure is seen, e.g. "said:failed|…". 'listening' is reported
    // last, so once it arrives every listener is in place.
    return "<!doctype html><html><head>" + report_script(server) +
           "</head><body><p id=said></p><script>"
           "addEventListener('mirok-folder', e => report('folder:' + e.detail));"
           "addEventListener('mirok-link', e => report('link:' + e.detail + '|' + window.mirokLink));"
           "addEventListener('mirok-update', e => report('update:' + e.detail.state + '|' + e.detail.version "
           "+"
           "  '|' + window.mirokUpdate.version));"
           "addEventListener('mirok-drag', e => report('drag:' + e.detail));"
           "addEventListener('mirok-sidebar', () => report('sidebar'));"
           "addEventListener('mirok-server', () => report('server'));"
           "new MutationObserver(() => report('said:' + document.body.className + '|' +"
           "  document.getElementById('said').textContent))"
           "  .observe(document.getElementById('said'), {childList: true, characterData: true, subtree: "
           "true});"
           "report('listening');"
           "</script></body></html>";
}

} // namespace

TEST(GtkPageMessages, ThePageReceivesTheTextThatWasSent) {
    PageServer server;
    auto context = test_context({{"/index.html", listening_page(server)}});
    // A hidden window is enough here, since the test only evaluates scripts in it and reads what
    // the page reports.
    auto setup = [](App& app) -> platform::Result<> {
        platform::WindowSettings s;
        s.label = "main";
        s.page = "index.html";
        s.title = "Page Messages Test";
        s.visible = false;
        if (auto r = app.create_window(std::move(s)); !r)
            return std::unexpected(r.error());
        return {};
    };
    // The UTF-8 encoding of U+FFFD, the replacement character the page reads in place of each byte
    // that is not valid UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string sent;
        std::string received; // as the page reads it, in UTF-8
    };
    const Case texts[] = {
        {"say \"no\"\nnow", "say \"no\"\nnow"},
        {R"(C:\temp\new\u0041)", R"(C:\temp\new\u0041)"},
        {"tab\there\x01", "tab\there\x01"},
        {"line\u2028para\u2029end", "line\u2028para\u2029end"}, // U+2028 and U+2029, left as they are
        {"'); report('injected'); ('</script>", "'); report('injected'); ('</script>"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"caf\xE9/\xFF", "caf" + fffd + "/" + fffd},
    };
    auto result = run_app(context, setup, [&](App app) {
        ASSERT_TRUE(server.wait_for("listening"));
        auto main = app.window("main");
        ASSERT_TRUE(main);
        for (const auto& c : texts) {
            // The update message carries a state text built from "ready" and the sent text, which
            // the page reads back as detail.state "ready" and a version equal to the sent text.
            const std::string state = roza_mirok::update::update_state_text("ready", c.sent);
            // Each text goes out as four kinds of message, and every script must evaluate without
            // error before the reports are awaited.
            for (const page::Message& message :
                 {page::Message{page::Folder{c.sent}}, page::Message{page::Link{c.sent}},
                  page::Message{page::UpdateState{state}}, page::Message{page::Failure{c.sent}}})
                ASSERT_TRUE(main->eval(page::script(message)));
            EXPECT_TRUE(server.wait_for("folder:" + c.received)) << c.sent;
            EXPECT_TRUE(server.wait_for("link:" + c.received + "|" + c.received)) << c.sent;
            EXPECT_TRUE(server.wait_for("update:ready|" + c.received + "|" + c.received)) << c.sent;
            EXPECT_TRUE(server.wait_for("said:failed|" + c.received)) << c.sent;
        }
        // These messages carry no text. Dragging over a folder is reported as "drag:true" and
        // dragging over nothing as "drag:false".
        for (const page::Message& message :
             {page::Message{page::Drag{page::DragOver::folder}},
              page::Message{page::Drag{page::DragOver::nothing}}, page::Message{page::ToggleSidebar{}},
              page::Message{page::OrganisationServer{}}})
            ASSERT_TRUE(main->eval(page::script(message)));
        for (const char* expected : {"drag:true", "drag:false", "sidebar", "server"})
            EXPECT_TRUE(server.wait_for(expected)) << expected;
        const auto messages = server.messages();
        // The injection case would report 'injected' if its text ever escaped the string it was
        // placed in, so that report must never appear.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "injected"), 0);
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// A load that never ends holds nothing back: the shell's events and Reload reach the page that is
// on screen, whether an image of it never comes or the page it is navigating to never answers.
TEST(GtkPageMessages, ShellEventsAndReloadReachAPageWhoseLoadNeverEnds) {
    struct Case {
        std::string name;
        std::string body;   // of the helper's page
        std::string script; // run once it has been parsed
    };
    // Each case leaves a load of the page pending: either a subresource of the page or the page it
    // navigates to.
    const Case cases[] = {
        {"an image that never comes", "<img src='/hold/image'>", ""},
        {"a navigation that never answers", "", "location.href = '/hold/next'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageServer server;
        // The page counts sidebar events in its dataset. The first event gives +undefined, which
        // is NaN, then NaN || 0 is 0 and +1 gives "1". A second event would give "2". Each parse
        // reports 'parsed', so a reload adds one more.
        server.page(
            "/page.html", "text/html",
            "<!doctype html><html><head>" + report_script(server) + "</head><body>" + c.body +
                "<script>addEventListener('mirok-sidebar', () => document.body.dataset.sidebar ="
                " (+document.body.dataset.sidebar || 0) + 1);"
                "addEventListener('DOMContentLoaded', () => report('parsed'));</script></body></html>");
        // The helper's URL is set under its lock before the main window is created.
        auto setup = [&](App& app) -> platform::Result<> {
            {
                auto& helper = app.state<roza_mirok::Helper>();
                std::lock_guard lock(helper.url_lock);
                helper.url = server.base();
            }
            if (auto r = app.create_window(roza_mirok::main_window_settings(app)); !r)
                return std::unexpected(r.error());
            return {};
        };
        // The builder manages the Helper and Updates, so app.state<Helper>() in setup finds the
        // instance managed here.
        platform::Builder builder;
        builder.manage(std::make_shared<roza_mirok::Helper>());
        builder.manage(std::make_shared<roza_mirok::update::Updates>());
        // parsed(n) is true once at least n 'parsed' reports have arrived: 1 after the first load
        // and 2 after Reload.
        auto parsed = [](int times) {
            return [times](const std::vector<std::string>& m) {
                return std::ranges::count(m, "parsed") >= times;
            };
        };
        auto result = run_app(
            test_context({{"/index.html", "<!doctype html><p>embedded</p>"}}), setup,
            [&](App app) {
                auto main = app.window("main");
                ASSERT_TRUE(main);
                ASSERT_TRUE(main->navigate(server.base() + "/page.html"));
                ASSERT_TRUE(server.wait_until(parsed(1)));
                // For the navigation case, the test waits until the server has seen the request
                // for /hold/next, so the navigation is really pending before any event is sent.
                if (!c.script.empty()) {
                    ASSERT_TRUE(main->eval(c.script));
                    ASSERT_TRUE(
                        eventually([&] { return std::ranges::count(server.requests(), "/hold/next") > 0; }));
                }

                roza_mirok::handle_menu_event(app, "toggle-sidebar");
                // The value "1" means exactly one sidebar event reached the page that is on
                // screen.
                EXPECT_TRUE(eventually(
                    [&] { return evaluate_now(app, "Marrowkin", "document.body.dataset.sidebar") == "1"; }));
                roza_mirok::handle_menu_event(app, "reload");
                EXPECT_TRUE(server.wait_until(parsed(2)));
                // The URL is unchanged after Reload, so Reload acted on the page on screen and not
                // on the navigation that never answered.
                EXPECT_EQ(main->url(), server.base() + "/page.html");
                // The server's threads end before the server does.
                server.release("image");
                server.release("next");
            },
            builder);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
    }
}
