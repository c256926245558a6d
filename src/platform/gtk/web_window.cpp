// Windows with one web view each: creation, sizes, colours, navigation and page-load signals.
#include "platform/gtk/backend.hpp"

#include <cstdio>

namespace platform::gtk {

namespace {

GdkRGBA to_rgba(Color c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

std::string css_color(Color c) {
    char text[64];
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3f)", c.r, c.g, c.b, c.a / 255.0);
    return text;
}

bool is_dark(Color c) {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 128;
}

// The window's CSS background also lies under the menu bar, so the menu bar gets colours that stay
// readable on it; a dark background also asks the theme for its dark variant, for the menus.
void style_window(WebWindow& w, Color background) {
    std::string bg = css_color(background);
    std::string fg = is_dark(background) ? "#e6eef0" : "#1a1a1a";
    std::string hover = is_dark(background) ? "rgba(255,255,255,0.14)" : "rgba(0,0,0,0.10)";
    std::string css = "#" + w.css_name + " { background-color: " + bg + "; }\n" + "#" + w.css_name +
                      " menubar { background-color: " + bg + "; background-image: none; color: " + fg +
                      "; box-shadow: none; border: none; }\n" + "#" + w.css_name +
                      " menubar > menuitem { color: " + fg + "; }\n" + "#" + w.css_name +
                      " menubar > menuitem:hover { background-color: " + hover + "; color: " + fg + "; }\n";
    Ref<GtkCssProvider> provider = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(w.window)),
                                              GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (is_dark(background))
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

int menubar_height(const WebWindow& w) {
    if (!w.menubar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(w.menubar, &minimum, &natural);
    return natural;
}

std::optional<url::Url> parse_uri(const char* uri) {
    if (!uri)
        return std::nullopt;
    auto parsed = url::parse(uri);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Asks the window's navigation handler; no handler lets everything through. An address the URL
// parser refuses is not navigated to.
bool allowed(WebWindow& w, const char* uri, const Navigation& navigation) {
    auto target = parse_uri(uri);
    if (!target)
        return false;
    if (!w.on_navigation)
        return true;
    auto handler = w.on_navigation;
    return handler(*target, navigation);
}

bool is_data_address(const char* uri) {
    return uri && g_ascii_strncasecmp(uri, "data:", 5) == 0;
}

// The response decision is the one place where WebKitGTK says whether a document is the main
// frame's. Only data: documents wait for it (see on_decide_policy); every other response is left
// to WebKit.
gboolean decide_response(WebWindow& w, WebKitResponsePolicyDecision* decision) {
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
    if (!is_data_address(uri))
        return FALSE;
    Navigation navigation;
    navigation.frame = webkit_response_policy_decision_is_main_frame_main_resource(decision)
                           ? NavigationFrame::main
                           : NavigationFrame::sub;
    if (allowed(w, uri, navigation))
        return FALSE;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return decide_response(*w, WEBKIT_RESPONSE_POLICY_DECISION(decision));
    auto* navigation_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation_decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // WebKitGTK does not say which frame navigates: the action, its request (the same headers for
    // a frame as for the page) and the decision carry no frame, and the frame name names only the
    // target of a new window. A web-process extension learns it only after this decision.
    Navigation navigation;
    navigation.frame = NavigationFrame::unknown;
    navigation.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No page opens windows here: the handler sees the request, and nothing else happens.
        allowed(*w, uri, navigation);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A data: document touches no network and calls for no action, so it is decided at its
    // response, where the frame is known.
    if (!is_data_address(uri) && !allowed(*w, uri, navigation)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    w->navigating_to = uri ? std::optional<std::string>(uri) : std::nullopt;
    webkit_policy_decision_use(decision);
    return TRUE;
}

// window.open() asks for no policy decision, only for a new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    Navigation navigation;
    navigation.frame = NavigationFrame::unknown;
    navigation.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    allowed(*w, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), navigation);
    return nullptr;
}

void report_load(WebWindow& w, PageLoadEvent event, const char* uri) {
    auto page = parse_uri(uri);
    if (!page || !w.on_page_load)
        return;
    auto keep = w.backend->find(w.label);
    if (!keep)
        return;
    Window window(w.backend->shared_from_this(), w.label);
    auto handler = keep->on_page_load;
    handler(window, event, *page);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        w->provisional = false;
        if (const char* uri = webkit_web_view_get_uri(view))
            w->shown_uri = uri;
    }
    if (event == WEBKIT_LOAD_STARTED) {
        w->provisional = true;
        // A page-initiated navigation still shows the old address here; the address being loaded
        // is the one the navigation decision let through.
        w->load_failed = false;
        w->backend->report_page_loading(w->label);
        std::string uri =
            w->navigating_to.value_or(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
        w->navigating_to.reset();
        report_load(*w, PageLoadEvent::started, uri.c_str());
    } else if (event == WEBKIT_LOAD_FINISHED) {
        w->provisional = false;
        // Finished or failed, the view shows a page again (after a failure, the one it showed
        // before): the scripts that waited for it run there.
        bool failed = std::exchange(w->load_failed, false);
        std::optional<std::string> failed_uri = std::exchange(w->failed_uri, std::nullopt);
        w->backend->report_page_settled(w->label);
        if (failed_uri)
            report_load(*w, PageLoadEvent::failed, failed_uri->c_str());
        if (failed)
            return;
        report_load(*w, PageLoadEvent::finished, webkit_web_view_get_uri(view));
    }
}

// A failed load keeps the page that was there: no error page of WebKit's own takes its place, and
// the load is reported as failed instead of finished, once the view shows that page again. A load
// that another navigation cancelled or that became a download did not fail in the user's eyes and
// is reported as neither.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->load_failed = true;
    w->provisional = false;
    const bool replaced = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                          g_error_matches(error, WEBKIT_POLICY_ERROR,
                                          WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (!replaced && failing_uri)
        w->failed_uri = failing_uri;
    return TRUE;
}

// Outside a load the view's address changes only with the page it shows (a fragment, the history
// API); while a load is under way it follows the load and its redirects instead.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (!w->provisional && uri)
        w->shown_uri = uri;
}

// GtkWindow's own order runs the window's accelerators and mnemonics before the focused widget
// sees the key, so a page would never see Ctrl+C, Ctrl+A and the other keys of the menu. Here the
// focused web view gets the key first. WebKit takes every key at once and hands it to the page in
// the web process; a key the page leaves alone is sent through GTK again, comes back here, and this
// time the web view lets it pass, so the menu's accelerators get it.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(window, event))
        return TRUE;
    if (gtk_window_activate_key(window, event))
        return TRUE;
    // The last step of GtkWindow's own handler, which itself must not run: it would hand the key
    // to the web view a second time.
    gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
}

// A window shown at its creation also takes the focus. Presenting it before it is mapped only
// maps it, and a window manager need not focus a window on its own when it appears (it would
// then take no keys): once it is on screen, it asks for the focus.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
    gtk_window_present(GTK_WINDOW(widget));
    return FALSE;
}

// A window the user closes while no other one is on screen leaves nothing to reach the
// application by, a hidden window included: the application ends as Quit ends it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->backend->closing_by_user(*w);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    if (w->drag.leave_check)
        g_source_remove(std::exchange(w->drag.leave_check, 0));
    w->backend->forget(*w); // may free w
}

} // namespace

void apply_window_sizes(WebWindow& w) {
    int extra = menubar_height(w);
    if (!w.decorated || !gtk_window_get_resizable(w.window)) {
        gtk_widget_set_size_request(GTK_WIDGET(w.view), w.inner_size.width, w.inner_size.height);
    } else {
        gtk_window_set_default_size(w.window, w.inner_size.width, w.inner_size.height + extra);
    }
    if (w.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = w.min_inner_size->width;
        geometry.min_height = w.min_inner_size->height + extra;
        gtk_window_set_geometry_hints(w.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
}

Result<> GtkBackend::create_window_impl(WindowSettings s) {
    auto w = std::make_shared<WebWindow>();
    w->backend = this;
    w->label = s.label;
    w->decorated = s.decorations;
    w->keep_above = s.always_on_top;
    w->inner_size = s.inner_size;
    w->min_inner_size = s.min_inner_size;
    w->on_navigation = std::move(s.on_navigation);
    w->on_page_load = std::move(s.on_page_load);
    w->css_name = "mirok-window-" + std::to_string(++m_window_serial);

    w->window = GTK_WINDOW(gtk_application_window_new(m_app.get()));
    // The menu bar is packed by the backend itself, so that its height is known when the
    // inner size is turned into a window size.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), FALSE);
    gtk_widget_set_name(GTK_WIDGET(w->window), w->css_name.c_str());
    gtk_window_set_title(w->window, s.title.c_str());
    gtk_window_set_resizable(w->window, s.resizable);
    gtk_window_set_decorated(w->window, s.decorations);
    // An undecorated window stays an ordinary one: a window typed as a splash screen is one that
    // window managers let the user neither close nor focus again.
    gtk_window_set_keep_above(w->window, s.always_on_top);
    if (s.centered)
        gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    if (s.window_background)
        style_window(*w, *s.window_background);

    // Views share one web process: the first window's view is the relative of every other.
    WebKitWebView* relative = m_windows.empty() ? nullptr : m_windows.begin()->second->view;
    if (relative)
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative, nullptr));
    else
        w->view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(), nullptr));
    if (s.webview_background) {
        GdkRGBA rgba = to_rgba(*s.webview_background);
        webkit_web_view_set_background_color(w->view, &rgba);
    }

    w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->box));
    if (GMenuModel* menubar = gtk_application_get_menubar(m_app.get()))
        attach_menubar(*w, menubar);
    apply_window_sizes(*w);

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
    g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), w.get());
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key_press), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    connect_drag(*w);

    m_windows.emplace(w->label, w);
    gtk_widget_show_all(GTK_WIDGET(w->box));
    if (s.visible) {
        g_signal_connect(w->window, "map-event", G_CALLBACK(on_first_map), w.get());
        gtk_window_present(w->window);
    }
    // A hidden window is not realized: it loads its page all the same, and until it is shown its
    // web view keeps no drawing surfaces in the web process (about 9 MiB for the main window
    // behind the splash).

    std::string page = s.page;
    while (!page.empty() && page.front() == '/')
        page.erase(0, 1);
    std::string address = std::string(asset_scheme) + "://localhost/" + page;
    // The page loads from now: scripts asked of the window before it has finished wait for it.
    page_loading(w->label);
    webkit_web_view_load_uri(w->view, address.c_str());
    return {};
}

} // namespace platform::gtk
