// The main window's navigation filter on real WebKit pages: the page's frames, about: addresses of
// the page itself, and a deep link reached through a server redirect.
#include "support.hpp"
#include "support/files.hpp"
#include "support/recorder.hpp"
#include "support/temp_folder.hpp"

#include "shell/helper.hpp"
#include "shell/windows.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace gtk_test;
using platform::App;
using platform::PageLoadEvent;
namespace fs = std::filesystem;

namespace {

using mirok_test::write_file;

// Makes the default handler of http and https addresses a script that writes down each address it
// is given, through a desktop file in a temporary XDG data folder.
class RecordingBrowser {
  public:
    RecordingBrowser() {
        const fs::path script = m_dir / "record.sh";
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (m_dir / "opened").string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        write_file(m_dir / "data/applications/mirok-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        write_file(m_dir / "config/mimeapps.list", "[Default Applications]\n"
                                                   "x-scheme-handler/http=mirok-recorder.desktop\n"
                                                   "x-scheme-handler/https=mirok-recorder.desktop\n");
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(m_dir / "opened");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    mirok_test::TempFolder m_dir;
    mirok_test::ScopedEnv m_data{"XDG_DATA_HOME", (m_dir / "data").string()};
    mirok_test::ScopedEnv m_config{"XDG_CONFIG_HOME", (m_dir / "config").string()};
};

// What the filter decided and which loads the window reported.
struct Seen {
    mirok_test::Recorder<std::string> decisions; // "<href> allowed" / "<href> cancelled"
    mirok_test::Recorder<std::string> finished;

    bool decided(const std::string& entry) { return decisions.contains(entry); }
    // Finished loads of helper pages; the embedded page may or may not finish before the helper's.
    std::vector<std::string> helper_loads() {
        std::vector<std::string> loads;
        std::ranges::copy_if(finished.items(), std::back_inserter(loads),
                             [](auto& l) { return !l.starts_with("app:"); });
        return loads;
    }
};

// The shell's own main window, showing its helper page from the loopback server.
RunResult run_main_window(PageServer& server, Seen& seen, std::function<void(App, platform::Window)> driver) {
    auto setup = [&](App& app) -> platform::Result<> {
        {
            auto& helper = app.state<roza_mirok::Helper>();
            std::lock_guard lock(helper.url_lock);
            helper.url = server.base();
        }
        auto s = roza_mirok::main_window_settings(app);
        s.on_navigation = [&seen, filter = s.on_navigation](const url::Url& target,
                                                            const platform::Navigation& navigation) {
            bool allowed = filter(target, navigation);
            seen.decisions.add(target.href() + (allowed ? " allowed" : " cancelled"));
            return allowed;
        };
        s.on_page_load = [&seen, hook = s.on_page_load](platform::Window& w, PageLoadEvent e,
                                                        const url::Url& page) {
            if (e == PageLoadEvent::finished)
                seen.finished.add(page.href());
            hook(w, e, page);
        };
        if (auto r = app.create_window(std::move(s)); !r)
            return std::unexpected(r.error());
        return {};
    };
    platform::Builder builder;
    builder.manage(std::make_shared<roza_mirok::Helper>());
    builder.manage(std::make_shared<roza_mirok::update::Updates>());
    auto context = test_context({{"/index.html", "<!doctype html><p>embedded</p>"}});
    return run_app(
        context, setup,
        [&](App app) {
            auto main = app.window("main");
            ASSERT_TRUE(main);
            ASSERT_TRUE(main->navigate(server.base() + "/page.html"));
            driver(app, *main);
        },
        builder);
}

std::string helper_page(const PageServer& server, const std::string& body) {
    return "<!doctype html><html><head>" + report_script(server) + "</head><body><p id=mark>helper page</p>" +
           body +
           "<script>addEventListener('mirok-link', e => report('link ' + e.detail + ' ' + window.mirokLink));"
           "addEventListener('message', e => report(e.data));</script></body></html>";
}

// Asks the page where it is and waits for its answer.
std::string where(PageServer& server, platform::Window& main, const std::string& tag) {
    EXPECT_TRUE(main.eval("report('" + tag +
                          " ' + location.href + ' ' + document.getElementById('mark').textContent)"));
    std::string expected = tag + " " + server.base() + "/page.html helper page";
    return server.wait_for(expected, 20s) ? expected : "no answer like: " + expected;
}

// The main window on a helper page that only reports its load; the driver runs once it has loaded.
RunResult run_on_plain_page(PageServer& server, Seen& seen,
                            std::function<void(App, platform::Window)> driver) {
    server.page("/page.html", "text/html",
                helper_page(server, "<script>onload = () => report('page-loaded')</script>"));
    return run_main_window(server, seen, [&](App app, platform::Window main) {
        ASSERT_TRUE(server.wait_for("page-loaded"));
        driver(std::move(app), std::move(main));
    });
}

} // namespace

// Frames load the helper's pages and data: documents; a frame on another port of the loopback host
// is cancelled before any request and opens nothing, while a link the user follows in the page
// still opens the browser.
TEST(GtkFrames, FramesLoadTheirOwnDocumentsAndOpenNothing) {
    RecordingBrowser browser;
    PageServer server, other;
    other.page("/outside.html", "text/html", "<p>outside</p>");
    server.page("/frame.html", "text/html", "<p>same frame</p>");
    server.page(
        "/page.html", "text/html",
        helper_page(
            server,
            "<a id=out href='https://outside.example/from-link'>out</a>"
            "<iframe id=same src='/frame.html'></iframe>"
            "<iframe id=data src=\"data:text/html,%3Cscript%3Eparent.postMessage('data-frame ' + "
            "document.documentElement.nodeName, '*')%3C/script%3E\"></iframe>"
            "<iframe id=other src='" +
                other.base() +
                "/outside.html'></iframe>"
                "<script>onload = () => { const o = document.getElementById('other').contentDocument;"
                " report('loaded same=' + document.getElementById('same').contentDocument.body.textContent"
                " + ' other=' + (o ? o.URL + ':' + o.body.textContent : 'foreign')); }</script>"));
    Seen seen;
    auto result = run_main_window(server, seen, [&](App, platform::Window main) {
        EXPECT_TRUE(server.wait_for("loaded same=same frame other=about:blank:"))
            << ::testing::PrintToString(server.messages());
        EXPECT_TRUE(server.wait_for("data-frame HTML"));
        EXPECT_TRUE(seen.decided(other.base() + "/outside.html cancelled"));
        EXPECT_TRUE(other.requests().empty());

        // The link click in the page comes after the frames were decided, so its address is the
        // first and only one the browser is given.
        ASSERT_TRUE(main.eval("document.getElementById('out').click()"));
        EXPECT_TRUE(eventually([&] { return !browser.opened().empty(); }));
        EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://outside.example/from-link"});
        EXPECT_EQ(where(server, main, "after-click"),
                  "after-click " + server.base() + "/page.html helper page");
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// about:blank, about:srcdoc and data: in the page itself are cancelled: the page stays, nothing
// loads.
TEST(GtkFrames, AboutAddressesLeaveThePageWhereItIs) {
    PageServer server;
    Seen seen;
    auto result = run_on_plain_page(server, seen, [&](App, platform::Window main) {
        // A data: document of the page itself is decided at its response, as the main frame's.
        for (std::string address : {"about:blank", "about:srcdoc", "data:text/html,<p>x</p>"}) {
            ASSERT_TRUE(main.eval("location.href = '" + address + "'"));
            ASSERT_TRUE(seen.decisions.wait_for(address + " cancelled")) << address;
            EXPECT_EQ(where(server, main, "after-" + address),
                      "after-" + address + " " + server.base() + "/page.html helper page");
        }
        EXPECT_EQ(main.url(), server.base() + "/page.html");
        EXPECT_EQ(seen.helper_loads(), std::vector<std::string>{server.base() + "/page.html"});
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// A helper address that redirects to a deep link: the route reaches the page at once, once, and
// the page stays without any further load.
TEST(GtkFrames, ADeepLinkBehindAServerRedirectReachesThePageOnce) {
    PageServer server;
    server.redirect("/redir", "marrowkin://open/redir");
    Seen seen;
    auto result = run_on_plain_page(server, seen, [&](App app, platform::Window main) {
        ASSERT_TRUE(main.eval("location.href = '/redir'"));
        EXPECT_TRUE(server.wait_for("link open/redir# open/redir#"))
            << ::testing::PrintToString(server.messages());
        EXPECT_TRUE(seen.decided("marrowkin://open/redir cancelled"));
        EXPECT_EQ(where(server, main, "after-redirect"),
                  "after-redirect " + server.base() + "/page.html helper page");
        auto messages = server.messages();
        EXPECT_EQ(
            std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("link "); }), 1);
        EXPECT_EQ(seen.helper_loads(), std::vector<std::string>{server.base() + "/page.html"});
        auto& helper = app.state<roza_mirok::Helper>();
        std::lock_guard lock(helper.pending_lock);
        EXPECT_FALSE(helper.pending.has_value());
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}
