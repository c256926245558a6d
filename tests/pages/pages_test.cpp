// The embedded pages as the shell's windows show them: served from the asset store through the GTK
// backend's own asset scheme, and inspected with page scripts run by the test (the pages hold none),
// which report what they found to a loopback server.
#include "../gtk/support.hpp"
#include "support/recorder.hpp"

#include "page/message.hpp"
#include "shell/context.hpp"

#include <mirok/config.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace {

using namespace gtk_test;
using nlohmann::json;

// One embedded page after another in a window of the real backend, driven from the test's thread.
class PageView {
  public:
    PageView(platform::App app, const mirok_test::Recorder<std::string>& loads, PageServer& server)
        : m_app(std::move(app)), m_loads(loads), m_server(server) {}

    // Shows the page and returns once it has finished loading.
    bool load(const std::string& page) {
        const std::string address = "app://localhost/" + page;
        const std::size_t before = m_loads.items().size();
        if (!m_app.window("view")->navigate(address))
            return false;
        return m_loads.wait_until([&](const std::vector<std::string>& loads) {
            return loads.size() > before && loads.back() == address;
        });
    }

    // Runs the body of an async function in the page; it must return a JSON-serialisable value.
    json call(const std::string& body) {
        const std::string id = "call" + std::to_string(++m_calls) + " ";
        const std::string script = "(async () => {" + body +
                                   "})().then(v => JSON.stringify(v), e => JSON.stringify({'script error': "
                                   "String(e)})).then(text => fetch('" +
                                   m_server.base() + "/report?m=' + encodeURIComponent('" + id +
                                   "' + text), {mode: 'no-cors'}))";
        if (!m_app.window("view")->eval(script))
            return json{{"script error", "no window"}};
        auto is_answer = [&](const std::string& m) { return m.starts_with(id); };
        auto messages = m_server.wait_until(
            [&](const std::vector<std::string>& all) { return std::ranges::any_of(all, is_answer); });
        if (!messages)
            return json{{"script error", "no answer"}};
        return json::parse(std::ranges::find_if(*messages, is_answer)->substr(id.size()));
    }

  private:
    platform::App m_app;
    const mirok_test::Recorder<std::string>& m_loads;
    PageServer& m_server;
    int m_calls = 0;
};

// The keys that the asset scheme has served, to see which files a page pulled in.
std::mutex g_served_lock;
std::set<std::string> g_served;

bool served(const std::string& key) {
    std::lock_guard lock(g_served_lock);
    return g_served.contains(key);
}

// Runs the application with one window of the given inner size, showing the first page; the body
// drives it from a thread of its own. `before` runs on the main thread before the window is made.
void with_view(platform::Size size, const std::function<void(PageView&)>& body,
               const std::function<void()>& before = {}, const std::string& first = "splash.html") {
    {
        std::lock_guard lock(g_served_lock);
        g_served.clear();
    }
    PageServer server;
    mirok_test::Recorder<std::string> loads;
    auto context = roza_mirok::generated_context();
    context.identifier = unique_app_id();
    context.asset = [asset = context.asset](std::string_view key) {
        auto bytes = asset(key);
        if (bytes) {
            std::lock_guard lock(g_served_lock);
            g_served.insert(std::string(key));
        }
        return bytes;
    };
    auto setup = [&](platform::App& app) -> platform::Result<> {
        if (before)
            before();
        platform::WindowSettings s;
        s.label = "view";
        s.page = first;
        s.title = "Pages";
        s.inner_size = size;
        s.on_page_load = [&](platform::Window&, platform::PageLoadEvent event, const url::Url& page) {
            if (event == platform::PageLoadEvent::finished)
                loads.add(page.href());
        };
        if (auto w = app.create_window(std::move(s)); !w)
            return std::unexpected(w.error());
        return {};
    };
    auto result = run_app(context, setup, [&](platform::App app) {
        // Each test loads what it reads; the first page is there to start from.
        ASSERT_TRUE(loads.wait_for_count(1));
        PageView view(app, loads, server);
        body(view);
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

class Pages : public ::testing::Test {};

// What a test reads of an element: its box and the computed styles that the page's look depends on.
constexpr const char* describe = R"(
    const describe = (selector) => {
        const e = document.querySelector(selector);
        if (!e) return null;
        const r = e.getBoundingClientRect();
        const s = getComputedStyle(e);
        return { text: e.textContent, html: e.innerHTML, children: e.children.length,
                 top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height,
                 color: s.color, size: s.fontSize, weight: s.fontWeight, align: s.textAlign,
                 family: s.fontFamily, opacity: s.opacity };
    };
)";

TEST_F(Pages, MainPageBeforeAnyScript) {
    auto read = [](PageView& view) {
        ASSERT_TRUE(view.load("index.html"));
        const json page = view.call(std::string(describe) + R"(
        await document.fonts.ready;
        // The boxes are measured where the arrivals end.
        await Promise.all(document.getAnimations().map(a => a.finished));
        return { title: document.title, lang: document.documentElement.lang,
                 scripts: document.scripts.length,
                 geist: document.fonts.check('660 30px Geist'),
                 faces: [...document.fonts].map(f => [f.family, f.status, f.weight]),
                 background: getComputedStyle(document.body).backgroundColor,
                 mark: describe('main > .mark'), svg: describe('.mark svg'), h1: describe('main > h1'),
                 said: describe('main > p#said') };
    )");
        ASSERT_FALSE(page.contains("script error")) << page.dump();
        EXPECT_EQ(page["title"], "Marrowkin");
        EXPECT_EQ(page["lang"], "en");
        EXPECT_EQ(page["scripts"], 0);
        EXPECT_TRUE(page["geist"].get<bool>()) << page["faces"].dump();
        EXPECT_EQ(page["faces"], json::parse(R"([["Geist", "loaded", "100 900"]])"));
        EXPECT_TRUE(served("/geist.woff2"));
        EXPECT_EQ(page["background"], "rgb(19, 38, 41)");

        EXPECT_EQ(page["mark"]["width"], 150);
        EXPECT_EQ(page["mark"]["height"], 150);
        EXPECT_EQ(page["svg"]["width"], 150);
        EXPECT_EQ(page["h1"]["text"], "Marrowkin");
        EXPECT_EQ(page["h1"]["size"], "30px");
        EXPECT_EQ(page["h1"]["weight"], "660");
        EXPECT_EQ(page["h1"]["color"], "rgb(255, 255, 255)");
        EXPECT_EQ(page["h1"]["top"].get<double>() - page["mark"]["bottom"].get<double>(), 14);

        // The empty paragraph already holds its line, so a message does not move the rest.
        EXPECT_EQ(page["said"]["text"], "");
        EXPECT_EQ(page["said"]["height"], 20);
        EXPECT_EQ(page["said"]["top"].get<double>() - page["h1"]["bottom"].get<double>(), 18);
    };
    // The view starts on this page, so that the font it pulls in is its own: once another page has
    // pulled it, the web view takes it from its cache.
    with_view({1360, 860}, read, {}, "index.html");
}

TEST_F(Pages, FailureDisplayShowsTheMessageAsText) {
    with_view({1360, 860}, [](PageView& view) {
        ASSERT_TRUE(view.load("index.html"));
        const std::string message =
            "The helper could not be started: <b>mirok-helper</b> & \"serve.py\" were not "
            "found, and this line is long enough to wrap at the paragraph's width";
        // The shell's own failure script, as the helper start sends it.
        const std::string failure_script = page::script(page::Failure{message});
        const json page =
            view.call(std::string(describe) + "const before = describe('h1');" + failure_script + ";" + R"(
        return { before, h1: describe('h1'), said: describe('#said'), mark: describe('.mark') };
    )");
        ASSERT_FALSE(page.contains("script error")) << page.dump();
        const json& said = page["said"];
        EXPECT_EQ(said["text"], message);
        EXPECT_EQ(said["children"], 0) << "markup in a message must stay text";
        EXPECT_EQ(said["color"], "rgb(243, 167, 143)");
        EXPECT_EQ(said["align"], "center");
        EXPECT_LE(said["width"].get<double>(), 420);
        EXPECT_GT(said["height"].get<double>(), 20) << "a long message wraps";
        EXPECT_GT(said["top"].get<double>(), page["h1"]["bottom"].get<double>());
        // Centred under the heading.
        const double said_centre = (said["left"].get<double>() + said["right"].get<double>()) / 2;
        const double h1_centre = (page["h1"]["left"].get<double>() + page["h1"]["right"].get<double>()) / 2;
        EXPECT_NEAR(said_centre, h1_centre, 1);
    });
}

TEST_F(Pages, SplashPage) {
    with_view({560, 340}, [](PageView& view) {
        ASSERT_TRUE(view.load("splash.html"));
        const json page = view.call(std::string(describe) + R"(
        await document.fonts.ready;
        return { title: document.title, scripts: document.scripts.length, height: innerHeight, width: innerWidth,
                 geist: document.fonts.check('680 32px Geist'),
                 cursor: getComputedStyle(document.body).cursor,
                 bug: describe('main > .bug'), h1: describe('main > h1'), p: describe('main > p'),
                 small: describe('body > small') };
    )");
        ASSERT_FALSE(page.contains("script error")) << page.dump();
        EXPECT_EQ(page["title"], "Marrowkin");
        EXPECT_EQ(page["scripts"], 0);
        EXPECT_TRUE(page["geist"].get<bool>());
        EXPECT_EQ(page["cursor"], "default");
        EXPECT_EQ(page["bug"]["width"], 120);
        EXPECT_EQ(page["bug"]["height"], 120);
        EXPECT_EQ(page["h1"]["text"], "Marrowkin");
        EXPECT_EQ(page["h1"]["size"], "32px");
        EXPECT_EQ(page["h1"]["weight"], "680");
        EXPECT_EQ(page["p"]["text"], "Because nobody reads code anymore.");
        EXPECT_EQ(page["p"]["color"], "rgb(169, 189, 185)");

        const json& small = page["small"];
        EXPECT_EQ(small["text"], "Version " + std::string(config::version));
        EXPECT_EQ(small["size"], "11px");
        EXPECT_EQ(small["color"], "rgb(111, 138, 134)");
        EXPECT_EQ(small["align"], "center");
        EXPECT_EQ(small["width"], page["width"]);
        EXPECT_EQ(page["height"].get<double>() - small["bottom"].get<double>(), 14);
    });
}

// The dotted line and the arrivals run as animations, unless the user prefers reduced motion.
json motion(PageView& view, const std::string& page) {
    EXPECT_TRUE(view.load(page));
    return view.call(R"(
        const line = document.querySelector('mask#reveal .reveal');
        return { reduced: matchMedia('(prefers-reduced-motion: reduce)').matches,
                 animations: document.getAnimations().map(a => a.animationName).sort(),
                 dashoffset: getComputedStyle(line).strokeDashoffset,
                 h1: getComputedStyle(document.querySelector('h1')).opacity };
    )");
}

TEST_F(Pages, AnimatedByDefault) {
    with_view({1360, 860}, [](PageView& view) {
        const json index = motion(view, "index.html");
        EXPECT_FALSE(index["reduced"].get<bool>());
        EXPECT_EQ(index["animations"], json::parse(R"(["arrive", "draw", "rise"])"));
        const json splash = motion(view, "splash.html");
        EXPECT_EQ(splash["animations"], json::parse(R"(["draw"])"));
    });
}

TEST_F(Pages, ReducedMotionShowsEverythingAtOnce) {
    // WebKitGTK answers prefers-reduced-motion from the GTK setting that turns animations off.
    auto reduce_motion = [] {
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    };
    with_view(
        {1360, 860},
        [](PageView& view) {
            for (const char* page : {"index.html", "splash.html"}) {
                SCOPED_TRACE(page);
                const json state = motion(view, page);
                ASSERT_TRUE(state["reduced"].get<bool>());
                EXPECT_EQ(state["animations"], json::array());
                EXPECT_TRUE(state["dashoffset"] == "0" || state["dashoffset"] == "0px")
                    << state["dashoffset"];
                EXPECT_EQ(state["h1"], "1");
            }
        },
        reduce_motion);
}

} // namespace

int main(int argc, char** argv) {
    return gtk_test::run_tests_on_own_display(argc, argv, false);
}
