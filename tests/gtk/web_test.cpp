// Navigation, page loads and the window operations' thread rules, against real WebKit pages.
#include "support.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace gtk_test;
using platform::App;
using platform::PageLoadEvent;

namespace {

struct Recorded {
    mirok_test::Recorder<std::string> navigations;
    mirok_test::Recorder<std::string> loads; // "started <href>", "finished <href>" or "failed <href>"

    void navigation(const url::Url& u) { navigations.add(u.href()); }
    void load(PageLoadEvent e, const url::Url& u) {
        const char* kind = e == PageLoadEvent::started  ? "started "
                           : e == PageLoadEvent::failed ? "failed "
                                                        : "finished ";
        loads.add(kind + u.href());
    }
    bool saw_navigation(const std::string& href) { return navigations.contains(href); }
    std::vector<std::string> loads_copy() { return loads.items(); }
};

std::string page(const PageServer& server, const std::string& name, const std::string& body = "") {
    return "<!doctype html><html><head>" + report_script(server) + "</head><body onload=\"report('" + name +
           "-loaded')\">" + body + "</body></html>";
}

} // namespace

TEST(GtkWeb, NavigationHandlerSeesNavigationsAndCancelsWhenTold) {
    PageServer server;
    Recorded seen;
    auto context = test_context({
        {"/index.html", page(server, "index",
                             "<a id=next href='next.html'>next</a><a id=blank target=_blank "
                             "href='https://blank.example/tab'>tab</a><iframe "
                             "srcdoc=\"<script>parent.report('srcdoc-loaded')</script>\"></iframe>")},
        {"/next.html", page(server, "next")},
    });
    auto setup = [&](App& app) -> platform::Result<> {
        platform::WindowSettings s;
        s.label = "w";
        s.page = "index.html";
        s.title = "Web Test";
        s.visible = false;
        s.on_navigation = [&](const url::Url& target, const platform::Navigation& navigation) {
            seen.navigation(target);
            // WebKitGTK cannot say which frame navigates: the srcdoc frame comes as unknown.
            const bool allowed =
                target.scheme() == "app" ||
                (target.scheme() == "about" && navigation.frame == platform::NavigationFrame::unknown);
            return allowed ? platform::NavigationDecision::allow : platform::NavigationDecision::cancel;
        };
        s.on_page_load = [&](platform::Window& window, PageLoadEvent e, const url::Url& u) {
            EXPECT_EQ(window.label(), "w");
            seen.load(e, u);
        };
        if (auto r = app.create_window(std::move(s)); !r)
            return std::unexpected(r.error());
        // A second window keeps the application up when "w" closes.
        platform::WindowSettings other;
        other.label = "other";
        other.page = "next.html";
        other.visible = false;
        if (auto r = app.create_window(std::move(other)); !r)
            return std::unexpected(r.error());
        return {};
    };
    auto result = run_app(context, setup, [&](App app) {
        ASSERT_TRUE(server.wait_for("index-loaded"));
        auto w = app.window("w");
        ASSERT_TRUE(w);
        EXPECT_TRUE(seen.saw_navigation("app://localhost/index.html"));
        ASSERT_TRUE(seen.loads.wait_for_count(2));
        EXPECT_EQ(seen.loads_copy(), (std::vector<std::string>{"started app://localhost/index.html",
                                                               "finished app://localhost/index.html"}));
        // A frame of the page's own making asks the handler too, and loads when allowed.
        EXPECT_TRUE(server.wait_for("srcdoc-loaded"));
        EXPECT_TRUE(seen.saw_navigation("about:srcdoc"));

        // A script navigation the handler refuses: the page stays, no load follows.
        ASSERT_TRUE(w->eval("location.href = 'mirok-desktop://show-folder?project=x'"));
        ASSERT_TRUE(seen.navigations.wait_for("mirok-desktop://show-folder?project=x"));
        ASSERT_TRUE(w->eval("report('still-' + location.pathname)"));
        ASSERT_TRUE(server.wait_for("still-/index.html"));
        EXPECT_EQ(w->url(), "app://localhost/index.html");

        // target=_blank and window.open reach the handler and open nothing.
        ASSERT_TRUE(
            w->eval("document.getElementById('blank').click(); window.open('https://open.example/x')"));
        EXPECT_TRUE(seen.navigations.wait_for("https://blank.example/tab"));
        EXPECT_TRUE(seen.navigations.wait_for("https://open.example/x"));

        // A link the handler allows: started and finished carry the new page's address.
        ASSERT_TRUE(w->eval("document.getElementById('next').click()"));
        ASSERT_TRUE(seen.loads.wait_for_count(4));
        auto loads = seen.loads_copy();
        EXPECT_EQ(loads[2], "started app://localhost/next.html");
        EXPECT_EQ(loads[3], "finished app://localhost/next.html");
        EXPECT_EQ(w->url(), "app://localhost/next.html");

        // A missing asset fails the load: no error page replaces the page, and the failure is
        // reported with the address that failed, in place of a finished load.
        ASSERT_TRUE(w->navigate("app://localhost/missing.html"));
        ASSERT_TRUE(seen.loads.wait_for_count(6));
        ASSERT_TRUE(w->eval("report('after-' + location.pathname)"));
        ASSERT_TRUE(server.wait_for("after-/next.html"));
        loads = seen.loads_copy();
        EXPECT_EQ(loads.size(), 6u);
        EXPECT_EQ(loads[4], "started app://localhost/missing.html");
        EXPECT_EQ(loads[5], "failed app://localhost/missing.html");
        EXPECT_EQ(w->url(), "app://localhost/next.html");
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

TEST(GtkWeb, WindowOperationsFollowTheThreadRules) {
    PageServer server;
    auto context = test_context({{"/index.html", page(server, "index")}});
    auto setup = [&](App& app) -> platform::Result<> {
        for (std::string label : {"a", "b"}) {
            platform::WindowSettings s;
            s.label = label;
            s.page = "index.html";
            s.title = "Thread Test " + label;
            s.visible = false;
            if (auto r = app.create_window(std::move(s)); !r)
                return std::unexpected(r.error());
        }
        // A second window of the same label is refused.
        platform::WindowSettings again;
        again.label = "a";
        EXPECT_FALSE(app.create_window(std::move(again)));
        return {};
    };
    std::promise<void> loop_ended_answered;
    std::thread late_asker;
    auto result = run_app(context, setup, [&](App app) {
        ASSERT_TRUE(server.wait_for("index-loaded"));
        auto a = app.window("a");
        ASSERT_TRUE(a);
        // From this thread: the query blocks until the main thread answered, and it answers after
        // the show posted before it.
        EXPECT_EQ(a->is_visible(), false);
        ASSERT_TRUE(a->show());
        EXPECT_EQ(a->is_visible(), true);
        EXPECT_TRUE(eventually([] {
            auto w = x_window("Thread Test a");
            return w && geometry(*w).viewable;
        }));

        // On the main thread: show acts at once, close waits for a later turn, eval is posted.
        std::promise<std::vector<bool>> on_main;
        app.post([&, app] {
            auto b = app.window("b");
            std::vector<bool> r;
            r.push_back(*b->is_visible());
            (void)b->show();
            r.push_back(*b->is_visible());
            r.push_back(b->close().has_value());
            r.push_back(app.window("b").has_value());
            on_main.set_value(r);
        });
        EXPECT_EQ(on_main.get_future().get(), (std::vector<bool>{false, true, true, true}));
        sync(app);
        EXPECT_FALSE(app.window("b"));
        EXPECT_FALSE(platform::Window(app.backend(), "b").eval("1"));
        EXPECT_FALSE(platform::Window(app.backend(), "b").is_visible());

        // Posted scripts keep their order.
        std::string expected;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(a->eval("window.seq = (window.seq || '') + '" + std::to_string(i) + ",'"));
            expected += std::to_string(i) + ",";
        }
        ASSERT_TRUE(a->eval("report('seq ' + window.seq)"));
        EXPECT_TRUE(server.wait_for("seq " + expected));

        // A thread that keeps asking while the loop ends gets an error, not a hang.
        late_asker = std::thread([app, &loop_ended_answered] {
            platform::Window w(app.backend(), "a");
            while (w.is_visible())
                std::this_thread::yield();
            loop_ended_answered.set_value();
        });
        app.exit(5);
    });
    auto answered = loop_ended_answered.get_future();
    EXPECT_EQ(answered.wait_for(mirok_test::hang_guard), std::future_status::ready);
    if (late_asker.joinable())
        late_asker.join();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.events, (std::vector<platform::RunEvent::Kind>{platform::RunEvent::Kind::ready,
                                                                    platform::RunEvent::Kind::exit}));
}

TEST(GtkWeb, ClosingTheLastWindowEndsTheApplication) {
    PageServer server;
    auto context = test_context({{"/index.html", page(server, "index")}});
    auto setup = [&](App& app) -> platform::Result<> {
        platform::WindowSettings s;
        s.label = "only";
        s.page = "index.html";
        if (auto r = app.create_window(std::move(s)); !r)
            return std::unexpected(r.error());
        return {};
    };
    auto result = run_app(context, setup, [&](App app) {
        ASSERT_TRUE(server.wait_for("index-loaded"));
        ASSERT_TRUE(app.window("only")->close());
        // The driver does not exit: the close alone must end the run.
        EXPECT_TRUE(eventually([&] { return !app.post([] {}); }));
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.events.back(), platform::RunEvent::Kind::exit);
}
