// The shell's own menu, menu handler and embedded pages on the real backend.
#include "support.hpp"
#include "support/recorder.hpp"

#include "shell/context.hpp"
#include "shell/menu.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <future>

using namespace gtk_test;
using platform::App;

namespace {

// A submenu as the user sees it: its sections (the runs between separators), each a list of
// "label" or "label accelerator".
struct ShownSubmenu {
    std::string label;
    std::vector<std::vector<std::string>> sections;
    // The defaulted == lets EXPECT_EQ compare whole menu bars. The operator<< below prints them on
    // a mismatch, e.g. "Window: ['Minimize <Primary>m' 'Zoom' ]".
    friend bool operator==(const ShownSubmenu&, const ShownSubmenu&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShownSubmenu& s) {
    out << s.label << ":";
    for (auto& section : s.sections) {
        out << " [";
        for (auto& item : section)
            out << "'" << item << "' ";
        out << "]";
    }
    return out;
}

// Reads a string-typed ("s") attribute. A missing or differently typed one gives an empty string,
// and the GLib copy is freed once copied.
std::string attribute(GMenuModel* model, int item, const char* name) {
    char* value = nullptr;
    if (!g_menu_model_get_item_attribute(model, item, name, "s", &value))
        return {};
    std::string text = value;
    g_free(value);
    return text;
}

// Label plus the first accelerator only, e.g. label "Reload" with accelerators {"<Primary>r"}
// gives "Reload <Primary>r". The NULL-terminated array is freed with g_strfreev.
std::string shown_item(GtkApplication* app, GMenuModel* model, int item) {
    std::string text = attribute(model, item, G_MENU_ATTRIBUTE_LABEL);
    std::string action = attribute(model, item, G_MENU_ATTRIBUTE_ACTION);
    gchar** accels = gtk_application_get_accels_for_action(app, action.c_str());
    if (accels && accels[0])
        text += std::string(" ") + accels[0];
    g_strfreev(accels);
    // An item that names no action the application has would be dead in the menu.
    if (action.starts_with("app.") && !g_action_map_lookup_action(G_ACTION_MAP(app), action.c_str() + 4))
        text += " (no action)";
    return text;
}

// The application's menu bar model, read on the main thread.
std::vector<ShownSubmenu> installed_menubar() {
    GtkApplication* app = GTK_APPLICATION(g_application_get_default());
    GMenuModel* bar = gtk_application_get_menubar(app);
    std::vector<ShownSubmenu> shown;
    for (int i = 0; bar && i < g_menu_model_get_n_items(bar); ++i) {
        ShownSubmenu submenu{attribute(bar, i, G_MENU_ATTRIBUTE_LABEL), {}};
        // Item links come back with a reference of their own, hence the unrefs below. The bar from
        // gtk_application_get_menubar is not owned here.
        GMenuModel* menu = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
        for (int j = 0; menu && j < g_menu_model_get_n_items(menu); ++j) {
            GMenuModel* section = g_menu_model_get_item_link(menu, j, G_MENU_LINK_SECTION);
            std::vector<std::string> items;
            // An item placed directly in a submenu becomes a one-item section with a marker, so it
            // can never match the expected menus.
            if (!section) {
                items.push_back(shown_item(app, menu, j) + " (outside a section)");
            } else {
                for (int k = 0; k < g_menu_model_get_n_items(section); ++k)
                    items.push_back(shown_item(app, section, k));
                g_object_unref(section);
            }
            submenu.sections.push_back(items);
        }
        if (menu)
            g_object_unref(menu);
        shown.push_back(submenu);
    }
    return shown;
}

// The labels of the menu bar widget packed into a window.
std::vector<std::string> menubar_widget_labels(GtkWidget* widget) {
    // Depth first: the search stops at the first child whose subtree yields any label, so a menu
    // bar with no items lets it continue.
    std::vector<std::string> labels;
    if (GTK_IS_MENU_BAR(widget)) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = items; l; l = l->next)
            labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
        g_list_free(items);
        return labels;
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = children; l && labels.empty(); l = l->next)
            labels = menubar_widget_labels(GTK_WIDGET(l->data));
        g_list_free(children);
    }
    return labels;
}

std::vector<std::string> first_window_menubar() {
    GtkApplication* app = GTK_APPLICATION(g_application_get_default());
    // The list belongs to the application and is not freed; only its first window is looked at.
    GList* windows = gtk_application_get_windows(app);
    return windows ? menubar_widget_labels(GTK_WIDGET(windows->data)) : std::vector<std::string>{};
}

// The by-reference captures stay valid because the caller blocks until the main thread has set the
// value.
template <typename T> T on_main(const App& app, std::function<T()> query) {
    std::promise<T> answer;
    app.post([&] { answer.set_value(query()); });
    return answer.get_future().get();
}

} // namespace

// The shell's menu bar as the backend installs it: the five submenus in order, the items GTK has,
// their accelerators, and no separator left over where Services and Hide were.
TEST(GtkShellMenu, TheMenuBarHasTheFiveSubmenusAndOnlyItemsLinuxHas) {
    auto context = test_context({{"/index.html", "<!doctype html><p>menu</p>"}});
    auto setup = [](App& app) -> platform::Result<> {
        if (auto r = app.set_menu(roza_mirok::build_menu()); !r)
            return r;
        if (auto r = app.create_window(main_window("Menu Test")); !r)
            return std::unexpected(r.error());
        return {};
    };
    auto result = run_app(context, setup, [](App app) {
        using S = std::vector<std::vector<std::string>>;
        // Accelerators appear in GTK's accelerator syntax, as shown_item reads them.
        std::vector<ShownSubmenu> expected{
            {"Marrowkin", S{{"About Mirok Test", "Check for Updates\u2026"},
                            {"Organisation Server\u2026"},
                            {"Quit Mirok Test <Primary>q"}}},
            {"File", S{{"Add Repository\u2026 <Primary>o"}, {"Close Window <Primary>w"}}},
            {"Edit", S{{"Undo <Primary>z", "Redo <Primary><Shift>z"},
                       {"Cut <Primary>x", "Copy <Primary>c", "Paste <Primary>v", "Select All <Primary>a"}}},
            {"View", S{{"Toggle Sidebar <Primary>backslash", "Reload <Primary>r"}, {"Full Screen F11"}}},
            {"Window", S{{"Minimize <Primary>m", "Zoom"}}},
        };
        auto shown = on_main<std::vector<ShownSubmenu>>(app, installed_menubar);
        EXPECT_EQ(shown, expected);
        // An empty section would be a separator left with nothing beside it.
        for (auto& submenu : shown)
            for (auto& section : submenu.sections)
                EXPECT_FALSE(section.empty()) << "an empty section in " << submenu.label;
        // The window's own menu bar widget must show the same five labels as the installed model.
        EXPECT_EQ(on_main<std::vector<std::string>>(app, first_window_menubar),
                  (std::vector<std::string>{"Marrowkin", "File", "Edit", "View", "Window"}));
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// Ctrl+R in the focused page reaches the menu handler as "reload", and the shell's handler reloads
// the main window's page: a second finished load of the same page.
TEST(GtkShellMenu, CtrlRReloadsTheMainPageThroughTheShellHandler) {
    PageServer server;
    auto context = test_context({{"/index.html", "<!doctype html><html><head>" + report_script(server) +
                                                     "</head><body onload=\"report('index-loaded')\">"
                                                     "<textarea autofocus></textarea></body></html>"}});
    // ids records menu event ids, and finished records the address of each finished load.
    mirok_test::Recorder<std::string> ids, finished;
    auto setup = [&](App& app) -> platform::Result<> {
        if (auto r = set_recorded_menu(app, roza_mirok::build_menu(), roza_mirok::handle_menu_event, ids); !r)
            return r;
        auto s = main_window("Reload Test");
        s.on_page_load = [&](platform::Window&, platform::PageLoadEvent e, const url::Url& page) {
            if (e == platform::PageLoadEvent::finished)
                finished.add(page.href());
        };
        if (auto r = app.create_window(std::move(s)); !r)
            return std::unexpected(r.error());
        return {};
    };
    auto result = run_app(context, setup, [&](App) {
        ASSERT_TRUE(server.wait_for("index-loaded"));
        ASSERT_TRUE(focus_page("Reload Test", 450, 300));
        capture({"xdotool", "key", "--clearmodifiers", "ctrl+r"});
        // Two finished loads of the main window: the first and the one after Ctrl+R.
        EXPECT_TRUE(finished.wait_for_count(2));
        // The page's own report of its second load travels separately from the load event.
        EXPECT_TRUE(server.wait_until([](const std::vector<std::string>& messages) {
            return std::ranges::count(messages, "index-loaded") >= 2;
        }));
        EXPECT_EQ(ids.items(), (std::vector<std::string>{"reload"}));
        EXPECT_EQ(finished.items(),
                  (std::vector<std::string>{"app://localhost/index.html", "app://localhost/index.html"}));
        // Exactly two, so the reload did not load the page more than once.
        EXPECT_EQ(std::ranges::count(server.messages(), "index-loaded"), 2);
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

// The real embedded pages load from the asset scheme with their font. The pages run no scripts
// of their own, so an evaluated script asks the page and reports through a navigation to the
// loopback server, which the navigation handler reads and cancels.
TEST(GtkShellPages, TheEmbeddedPagesLoadWithTheirFont) {
    PageServer server;
    auto context = roza_mirok::generated_context();
    // A unique identifier keeps this run apart from other instances.
    context.identifier = unique_app_id();
    std::mutex lock;
    std::vector<std::string> reports;
    std::condition_variable reported;
    // Loads the Geist face, then navigates to the server's /report with what it found. f.length
    // counts the loaded faces, or is 'failed' on rejection, and status joins the statuses of faces
    // whose unquoted family is Geist. A good page gives
    // "page=/index.html&geist=1&check=true&status=loaded".
    const std::string script =
        "document.fonts.load('14px Geist').then(f => f.length, e => 'failed').then(n => {"
        " location.href = '" +
        server.base() +
        "/report?page=' + location.pathname + '&geist=' + n + '&check=' + document.fonts.check('14px Geist')"
        " + '&status=' + [...document.fonts].filter(f => f.family.replace(/\"/g, '') == 'Geist')"
        ".map(f => f.status).join(); })";
    auto setup = [&](App& app) -> platform::Result<> {
        for (std::string name : {"splash", "main"}) {
            platform::WindowSettings s;
            s.label = name;
            s.page = name == "main" ? "index.html" : "splash.html";
            s.visible = false;
            s.on_navigation = [&](const url::Url& target, const platform::Navigation&) {
                if (target.hostname() != "127.0.0.1")
                    return platform::NavigationDecision::allow;
                // reports is shared between the handler and the test thread, which waits on
                // reported.
                std::lock_guard g(lock);
                reports.push_back(target.query().value_or(""));
                reported.notify_all();
                return platform::NavigationDecision::cancel;
            };
            s.on_page_load = [script](platform::Window& w, platform::PageLoadEvent e, const url::Url& page) {
                // Only finished loads of the app scheme run the script, once per embedded page.
                if (e == platform::PageLoadEvent::finished && page.scheme() == "app")
                    (void)w.eval(script);
            };
            if (auto r = app.create_window(std::move(s)); !r)
                return std::unexpected(r.error());
        }
        return {};
    };
    auto result = run_app(context, setup, [&](App) {
        std::unique_lock g(lock);
        // One report per window, splash and main.
        ASSERT_TRUE(reported.wait_for(g, mirok_test::hang_guard, [&] { return reports.size() >= 2; }));
        // Sorted because the two windows may report in either order.
        std::ranges::sort(reports);
        EXPECT_EQ(reports, (std::vector<std::string>{"page=/index.html&geist=1&check=true&status=loaded",
                                                     "page=/splash.html&geist=1&check=true&status=loaded"}));
    });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(server.messages().empty()) << "a report reached the server instead of the handler";
}
