// Real windows under Xvfb and openbox, looked at from outside with the X tools.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace gtk_test;
using platform::App;
using platform::Color;
using platform::WindowSettings;

namespace {

// Used as both the window and page background of both windows. The pixel checks compare against
// its hex spelling #132629, which is what shows while the held stylesheets keep the pages from
// painting.
const Color dark{0x13, 0x26, 0x29, 0xff};

// A page whose stylesheet the server holds back: until it is released nothing of the page paints.
std::string held_page(const PageServer& server, const std::string& name) {
    // The parsing report runs before the stylesheet link, so the test learns the page is being
    // parsed while its load still waits. The loaded report comes only after server.release lets
    // the stylesheet through.
    return "<!doctype html><html><head>" + report_script(server) + "<script>report('" + name +
           "-parsing')</script><link rel=stylesheet href='" + server.base() + "/hold/" + name +
           ".css'></head><body onload=\"report('" + name + "-loaded')\">" + name + "</body></html>";
}

// Settings for a fixed-size, undecorated, always-on-top, centred window. The test checks its 560
// by 340 inner size from outside, both as geometry and as equal minimum and maximum size hints.
WindowSettings splash_like(const std::string& title) {
    WindowSettings s;
    s.label = "splash";
    s.page = "splash.html";
    s.title = title;
    s.inner_size = {560, 340};
    s.resizable = false;
    s.decorations = false;
    s.always_on_top = true;
    s.centered = true;
    s.window_background = dark;
    s.webview_background = dark;
    return s;
}

// Starts hidden, so the test can check it has no viewable X window until show is called. Its
// minimum size must reach the X server as the window's minimum size hint.
WindowSettings main_like(const std::string& title) {
    WindowSettings s;
    s.label = "main";
    s.page = "index.html";
    s.title = title;
    s.inner_size = {1360, 860};
    s.min_inner_size = platform::Size{960, 600};
    s.visible = false;
    s.centered = true;
    s.window_background = dark;
    s.webview_background = dark;
    return s;
}

} // namespace

TEST(GtkWindows, SplashAndMainHaveTheirSettingsAndShowTheBackgroundUntilThePagePaints) {
    PageServer server;
    // The held stylesheets paint the whole page red or green, which tells a painted page apart
    // from the dark background.
    server.page("/hold/splash.css", "text/css", "html,body{background:#ff0000}");
    server.page("/hold/index.css", "text/css", "html,body{background:#00ff00}");
    auto context = test_context(
        {{"/splash.html", held_page(server, "splash")}, {"/index.html", held_page(server, "index")}});
    auto setup = [](App& app) -> platform::Result<> {
        if (auto r = app.create_window(splash_like("Splash Test")); !r)
            return std::unexpected(r.error());
        if (auto r = app.create_window(main_like("Main Test")); !r)
            return std::unexpected(r.error());
        return {};
    };
    auto result = run_app(context, setup, [&](App app) {
        // Waiting for both parsing reports means both pages exist and are blocked on their
        // stylesheets before any pixel is checked.
        ASSERT_TRUE(server.wait_for("splash-parsing"));
        ASSERT_TRUE(server.wait_for("index-parsing"));
        std::string splash, main;
        // The X window can exist before it is mapped, so the poll keeps its id and waits until it
        // is viewable.
        ASSERT_TRUE(eventually([&] {
            auto s = x_window("Splash Test");
            if (s)
                splash = *s;
            return s && geometry(*s).viewable;
        }));

        Geometry g = geometry(splash);
        EXPECT_EQ(g.width, 560);
        EXPECT_EQ(g.height, 340);
        // On the 1920 by 1080 screen, centring puts the splash at x 680 and y 370.
        EXPECT_EQ(g.x, (1920 - 560) / 2);
        EXPECT_EQ(g.y, (1080 - 340) / 2);
        EXPECT_NE(xprop(splash, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
        // An ordinary window to the window manager, which lets the user close it.
        EXPECT_NE(xprop(splash, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos);
        EXPECT_NE(xprop(splash, "_NET_WM_ALLOWED_ACTIONS").find("_NET_WM_ACTION_CLOSE"), std::string::npos);
        // Motif hints: flags, functions, decorations (0: none).
        EXPECT_NE(xprop(splash, "_MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos)
            << xprop(splash, "_MOTIF_WM_HINTS");
        // With resizing off, the minimum and maximum size hints both equal the inner size.
        std::string hints = xprop(splash, "WM_NORMAL_HINTS");
        EXPECT_NE(hints.find("minimum size: 560 by 340"), std::string::npos) << hints;
        EXPECT_NE(hints.find("maximum size: 560 by 340"), std::string::npos) << hints;

        // The hidden main window is not on screen; it has no window on the X server yet.
        if (auto hidden = x_window("Main Test")) {
            EXPECT_FALSE(geometry(*hidden).viewable);
        }
        EXPECT_EQ(app.window("main")->is_visible(), false);

        // The centre and two points five pixels in from opposite corners of the 560 by 340 area
        // must all show the dark background while the stylesheet is held.
        for (auto [dx, dy] : {std::pair{280, 170}, {5, 5}, {554, 334}})
            EXPECT_EQ(pixel(g.x + dx, g.y + dy), "#132629") << dx << "," << dy;

        ASSERT_TRUE(app.window("main")->show());
        ASSERT_TRUE(eventually([&] {
            auto m = x_window("Main Test");
            if (m)
                main = *m;
            return m && geometry(*m).viewable;
        }));
        Geometry m = geometry(main);
        EXPECT_EQ(m.width, 1360);
        EXPECT_EQ(m.height, 860);
        std::string main_hints = xprop(main, "WM_NORMAL_HINTS");
        EXPECT_NE(main_hints.find("minimum size: 960 by 600"), std::string::npos) << main_hints;
        // Taken 100 pixels below the main window's centre, this point must still show the dark
        // background before its stylesheet is released.
        EXPECT_EQ(pixel(m.x + m.width / 2, m.y + m.height / 2 + 100), "#132629");
        screenshot("gtk-windows-loading.png");

        // Releasing both stylesheets lets the pages paint and finish loading, after which each
        // reports its loaded message.
        server.release("splash.css");
        server.release("index.css");
        ASSERT_TRUE(server.wait_for("splash-loaded"));
        ASSERT_TRUE(server.wait_for("index-loaded"));
        // The splash stays above the main window that came later.
        EXPECT_TRUE(eventually([&] { return pixel(g.x + 280, g.y + 170) == "#ff0000"; }));
        // Taken near the main window's bottom-left corner, below the centred splash, so green here
        // shows the main page painted.
        EXPECT_TRUE(eventually([&] { return pixel(m.x + 40, m.y + m.height - 40) == "#00ff00"; }));
        screenshot("gtk-windows-loaded.png");
        app.exit(0);
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}
