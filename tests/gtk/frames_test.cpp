// The main window's navigation filter on real WebKit pages: outside addresses however the page or
// its frames reach them, the page's frames, about: addresses of the page itself, and a deep link
// reached through a server redirect.
#include "browser.hpp"
#include "support.hpp"
#include "support/recorder.hpp"
#include "support/temp_folder.hpp"

#include "shell/menu.hpp"
#include "shell/supervision/helper.hpp"
#include "shell/windows.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace gtk_test;
using platform::App;
using platform::PageLoadEvent;
namespace fs = std::filesystem;

namespace {

// What the filter decided and which loads the window reported.
struct Seen {
    mirok_test::Recorder<std::string> decisions; // "<href> allowed" / "<href> cancelled"
    // Every time the filter was asked: "<href> <frame>", the frame "page", "frame" or "unknown".
    mirok_test::Recorder<std::string> asked;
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
RunResult run_main_window(PageServer& server, Seen& seen, std::function<void(App, platform::Window)> driver,
                          std::filesystem::path web_extensions = MIROK_WEB_EXTENSIONS_DIR) {
    auto setup = [&](App& app) -> platform::Result<> {
        {
            auto& helper = app.state<roza_mirok::Helper>();
            std::lock_guard lock(helper.url_lock);
            helper.url = server.base();
        }
        auto s = roza_mirok::main_window_settings(app);
        s.on_navigation = [&seen, filter = s.on_navigation](const url::Url& target,
                                                            const platform::Navigation& navigation) {
            using platform::NavigationFrame;
            seen.asked.add(target.href() + (navigation.frame == NavigationFrame::main  ? " page"
                                            : navigation.frame == NavigationFrame::sub ? " frame"
                                                                                       : " unknown"));
            auto decision = filter(target, navigation);
            seen.decisions.add(target.href() +
                               (decision == platform::NavigationDecision::allow ? " allowed" : " cancelled"));
            return decision;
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
        builder, {}, std::move(web_extensions));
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
    return server.wait_for(expected) ? expected : "no answer like: " + expected;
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

namespace {

// One way a page of the helper can reach an outside address.
struct OutsideCase {
    std::string name;
    std::string path; // on the outside server
    int launches;     // of the default browser
    // Makes the page go there: an X pointer click at a point of the window, a script run in the
    // page, or the shell's own handler of a menu item.
    std::optional<std::pair<int, int>> click;
    std::string script;
    std::string menu_item;
};

} // namespace

// Whatever leads the page itself to an outside address, the browser opens it once and the page
// stays; whatever leads a frame there opens nothing, unless the user follows a link in it. No
// request of either reaches the outside server: the page's own navigations and those of its frames
// are told apart before anything is sent.
TEST(GtkFrames, OutsideAddressesOpenInTheBrowserForThePageAndForLinksOnly) {
    RecordingBrowser browser;
    PageServer server;
    PageServer outside;
    const auto requests_before = outside.requests().size();
    const std::string out = outside.base();
    server.redirect("/to-outside", out + "/redirected");
    server.page("/inner.html", "text/html",
                "<!doctype html><body style='margin:0'><a href='" + out +
                    "/frame-link' style='display:block;width:300px;height:120px'>outside</a>");
    server.page(
        "/page.html", "text/html",
        helper_page(
            server,
            "<a id=link href='" + out +
                "/link' style='position:fixed;left:0;top:0;width:200px;height:80px;display:block'>"
                "link</a>"
                "<button id=add style='position:fixed;left:0;top:100px;width:200px;height:80px'>frame"
                "</button>"
                "<iframe src='/inner.html' style='position:fixed;left:0;top:200px;width:300px;"
                "height:120px;border:0'></iframe>"
                "<form id=form method=post action='" +
                out +
                "/form'><input name=secret value=not-for-outside></form>"
                "<script>function frame(src) { const f = document.createElement('iframe');"
                " f.src = src; document.body.appendChild(f); }"
                "document.getElementById('add').onclick = () => frame('" +
                out +
                "/frame-click');"
                "addEventListener('mirok-sidebar', () => frame('" +
                out +
                "/frame-sidebar'));"
                "addEventListener('mousedown', e => report('pressed ' + e.clientX + ',' + e.clientY));"
                "onload = () => report('page-loaded');</script>"));
    // A timer of more than a second after the last gesture (the script the test runs counts as one)
    // has none left.
    const std::vector<OutsideCase> cases = {
        {"a link clicked", "/link", 1, std::pair{100, 40}},
        {"location set from a timer",
         "/timer",
         1,
         {},
         "setTimeout(() => location.href = '" + out + "/timer', 1500)"},
        {"a meta refresh",
         "/meta",
         1,
         {},
         "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=" + out +
             "/meta'; document.head.appendChild(m)"},
        {"a server redirect", "/redirected", 1, {}, "location.href = '/to-outside'"},
        {"a form posted by a script", "/form", 1, {}, "document.getElementById('form').submit()"},
        {"a frame added by a timer",
         "/frame-timer",
         0,
         {},
         "setTimeout(() => frame('" + out + "/frame-timer'), 1500)"},
        {"a frame added by a click handler", "/frame-click", 0, std::pair{100, 140}},
        {"a frame added for a shell event", "/frame-sidebar", 0, {}, {}, "toggle-sidebar"},
        {"a link clicked in a frame", "/frame-link", 1, std::pair{150, 260}},
    };
    Seen seen;
    auto result = run_main_window(server, seen, [&](App app, platform::Window main) {
        ASSERT_TRUE(server.wait_for("page-loaded"));
        ASSERT_TRUE(main.show());
        // The first clicks into a window just shown may come before it takes pointer input: click
        // where nothing is until the page feels it.
        bool pressed = false;
        for (int attempt = 0; attempt < 10 && !pressed; ++attempt) {
            ASSERT_TRUE(focus_page("Marrowkin", 600, 500));
            pressed = server.wait_for("pressed 600,500", 2s);
        }
        ASSERT_TRUE(pressed) << "the window never took a click";
        std::vector<std::string> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string address = out + c.path;
            if (c.click) {
                ASSERT_TRUE(focus_page("Marrowkin", c.click->first, c.click->second));
            } else if (!c.menu_item.empty()) {
                roza_mirok::handle_menu_event(app, c.menu_item);
            } else {
                ASSERT_TRUE(main.eval(c.script));
            }
            if (c.launches > 0) {
                expected.push_back(address);
                EXPECT_TRUE(eventually([&] { return std::ranges::count(browser.opened(), address) > 0; }));
            } else {
                // The filter knows the frame once the web process has stopped the frame's request.
                EXPECT_TRUE(seen.asked.wait_for(address + " frame"));
            }
            EXPECT_EQ(where(server, main, "after " + c.name),
                      "after " + c.name + " " + server.base() + "/page.html helper page");
        }
        // Every launch comes before the last one's, so by then the browser has been given all.
        ASSERT_TRUE(main.eval("location.href = '" + out + "/last'"));
        expected.push_back(out + "/last");
        EXPECT_TRUE(eventually([&] { return std::ranges::count(browser.opened(), out + "/last") > 0; }));
        auto opened = browser.opened();
        std::ranges::sort(opened);
        std::ranges::sort(expected);
        EXPECT_EQ(opened, expected);
        // A link click may open a connection to its host; it never sends a request on it.
        auto requests = outside.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requests_before));
        std::erase(requests, "");
        EXPECT_EQ(requests, std::vector<std::string>{});
        EXPECT_EQ(seen.helper_loads(), std::vector<std::string>{server.base() + "/page.html"});
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// Standard error of this process, written to a file for as long as the capture lives.
class CapturedStandardError {
  public:
    CapturedStandardError() : m_saved(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int file = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~CapturedStandardError() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(m_file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(std::exchange(m_saved, -1));
    }
    mirok_test::TempFolder m_dir;
    fs::path m_file = m_dir / "stderr";
    int m_saved;
};

// Without its web-process extension the backend cannot tell the page's navigations from its frames'
// before their requests leave: those it would need to are cancelled, with nothing sent and nothing
// opened, and standard error says so once. A followed link still opens the browser.
TEST(GtkFrames, WithoutTheExtensionOnlyLinksOpenOutsideAddresses) {
    RecordingBrowser browser;
    PageServer server;
    PageServer outside;
    const auto requests_before = outside.requests().size();
    const std::string out = outside.base();
    server.page("/page.html", "text/html",
                helper_page(server, "<a id=link href='" + out +
                                        "/link'>link</a>"
                                        "<script>onload = () => report('page-loaded')</script>"));
    Seen seen;
    CapturedStandardError errors;
    auto result = run_main_window(
        server, seen,
        [&](App, platform::Window main) {
            ASSERT_TRUE(server.wait_for("page-loaded"));
            const std::pair<std::string, std::string> scripts[] = {
                {"script", "location.href = '" + out + "/script'"},
                {"frame",
                 "document.body.appendChild(document.createElement('iframe')).src = '" + out + "/frame'"}};
            for (const auto& [name, script] : scripts) {
                ASSERT_TRUE(main.eval(script));
                EXPECT_EQ(where(server, main, "after-" + name),
                          "after-" + name + " " + server.base() + "/page.html helper page");
            }
            EXPECT_TRUE(seen.decisions.wait_for(out + "/script cancelled"));
            EXPECT_TRUE(seen.decisions.wait_for(out + "/frame cancelled"));
            ASSERT_TRUE(main.eval("document.getElementById('link').click()"));
            EXPECT_TRUE(eventually([&] { return !browser.opened().empty(); }));
            EXPECT_EQ(browser.opened(), std::vector<std::string>{out + "/link"});
            auto requests = outside.requests();
            requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(requests_before));
            std::erase(requests, "");
            EXPECT_EQ(requests, std::vector<std::string>{});
        },
        {});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    const std::string text = errors.text();
    const std::string said = "Mirok Test: the web-process extension";
    std::size_t times = 0;
    for (std::size_t at = 0; (at = text.find(said, at)) != std::string::npos; at += said.size())
        ++times;
    EXPECT_EQ(times, 1u) << text;
}
