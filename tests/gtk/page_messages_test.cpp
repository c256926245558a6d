// Every message to the page, evaluated in a real WebKit page: the page must receive exactly the
// text that was sent, whatever characters it holds.
#include "support.hpp"

#include "page/message.hpp"
#include "update/notices.hpp"

#include <gtest/gtest.h>

using namespace gtk_test;
using platform::App;

namespace {

// Listens as the helper's page and the embedded page do, and reports what arrived.
std::string listening_page(const PageServer& server) {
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
            const std::string state = roza_mirok::update::update_state_text("ready", c.sent);
            for (const page::Message& message :
                 {page::Message{page::Folder{c.sent}}, page::Message{page::Link{c.sent}},
                  page::Message{page::UpdateState{state}}, page::Message{page::Failure{c.sent}}})
                ASSERT_TRUE(main->eval(page::script(message)));
            EXPECT_TRUE(server.wait_for("folder:" + c.received)) << c.sent;
            EXPECT_TRUE(server.wait_for("link:" + c.received + "|" + c.received)) << c.sent;
            EXPECT_TRUE(server.wait_for("update:ready|" + c.received + "|" + c.received)) << c.sent;
            EXPECT_TRUE(server.wait_for("said:failed|" + c.received)) << c.sent;
        }
        for (const page::Message& message :
             {page::Message{page::Drag{page::DragOver::folder}},
              page::Message{page::Drag{page::DragOver::nothing}}, page::Message{page::ToggleSidebar{}},
              page::Message{page::OrganisationServer{}}})
            ASSERT_TRUE(main->eval(page::script(message)));
        for (const char* expected : {"drag:true", "drag:false", "sidebar", "server"})
            EXPECT_TRUE(server.wait_for(expected)) << expected;
        const auto messages = server.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "injected"), 0);
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}
