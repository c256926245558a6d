// The embedded pages as a web view shows them: served from the asset store through a URI scheme, the way
// the shell's windows load them, and inspected with page scripts run by the test (the pages hold none).
#include "assets/assets.hpp"
#include "page/message.hpp"

#include <mirok/config.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <functional>
#include <set>
#include <string>

namespace {

using nlohmann::json;

constexpr const char* scheme = "mirok-test";

// The keys that the scheme has served, to see which files a page pulled in.
std::set<std::string> g_served;

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto key = assets::resolve(path ? path : "");
    auto bytes = key ? assets::get(*key) : std::nullopt;
    if (!bytes) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    g_served.insert(*key);
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    const std::string mime(assets::mime_type(*key));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
}

// Turns the main loop until done() holds; a guard against a hang, not a measurement.
bool run_until(const std::function<bool()>& done) {
    const gint64 give_up = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > give_up)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

class PageView {
  public:
    PageView(int width, int height) {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_widget_set_size_request(GTK_WIDGET(m_view), width, height);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
        g_signal_connect(m_view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 static_cast<PageView*>(self)->m_loaded = true;
                         }),
                         this);
    }
    ~PageView() { gtk_widget_destroy(m_window); }
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    bool load(const std::string& page) {
        m_loaded = false;
        webkit_web_view_load_uri(m_view, (std::string(scheme) + "://localhost/" + page).c_str());
        return run_until([&] { return m_loaded; });
    }

    // Runs the body of an async function in the page; it must return a JSON-serialisable value.
    json call(const std::string& body) {
        struct Call {
            bool done = false;
            std::string result;
        } call;
        const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
        webkit_web_view_call_async_javascript_function(
            m_view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* c = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        result, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    c->result = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    c->result = std::string("{\"script error\":") + json(error->message).dump() + "}";
                    g_error_free(error);
                }
                c->done = true;
            },
            &call);
        if (!run_until([&] { return call.done; }))
            return json{{"script error", "no answer"}};
        return json::parse(call.result);
    }

  private:
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_loaded = false;
};

class Pages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), scheme, serve, nullptr,
                                               nullptr);
    }
};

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
    PageView view(1360, 860);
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
    EXPECT_TRUE(g_served.contains("/geist.woff2"));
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
}

TEST_F(Pages, FailureDisplayShowsTheMessageAsText) {
    PageView view(1360, 860);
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
}

TEST_F(Pages, SplashPage) {
    PageView view(560, 340);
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
    PageView view(1360, 860);
    const json index = motion(view, "index.html");
    EXPECT_FALSE(index["reduced"].get<bool>());
    EXPECT_EQ(index["animations"], json::parse(R"(["arrive", "draw", "rise"])"));
    const json splash = motion(view, "splash.html");
    EXPECT_EQ(splash["animations"], json::parse(R"(["draw"])"));
}

TEST_F(Pages, ReducedMotionShowsEverythingAtOnce) {
    // WebKitGTK answers prefers-reduced-motion from the GTK setting that turns animations off.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    PageView view(1360, 860);
    for (const char* page : {"index.html", "splash.html"}) {
        SCOPED_TRACE(page);
        const json state = motion(view, page);
        ASSERT_TRUE(state["reduced"].get<bool>());
        EXPECT_EQ(state["animations"], json::array());
        EXPECT_TRUE(state["dashoffset"] == "0" || state["dashoffset"] == "0px") << state["dashoffset"];
        EXPECT_EQ(state["h1"], "1");
    }
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
