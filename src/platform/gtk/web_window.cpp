// Windows with one web view each: creation, sizes, colours, navigation, page-load and page-process
// signals, and what the web-process extension says about the page.
#include "platform/gtk/backend.hpp"
#include "platform/gtk/extension/messages.hpp"

#include <algorithm>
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
NavigationDecision decide(WebWindow& w, const char* uri, const Navigation& navigation) {
    auto target = parse_uri(uri);
    if (!target)
        return NavigationDecision::cancel;
    if (!w.on_navigation)
        return NavigationDecision::allow;
    auto handler = w.on_navigation;
    return handler(*target, navigation);
}

bool is_data_address(const char* uri) {
    return uri && g_ascii_strncasecmp(uri, "data:", 5) == 0;
}

std::string_view without_fragment(const char* uri) {
    std::string_view text = uri ? uri : "";
    return text.substr(0, text.find('#'));
}

// Takes out the navigation to the address that waits for its frame, if there is one.
std::optional<WebWindow::AwaitingFrame> take_awaiting(WebWindow& w, const char* uri) {
    auto it = std::ranges::find_if(w.awaiting_frame, [&](const WebWindow::AwaitingFrame& a) {
        return without_fragment(a.uri.c_str()) == without_fragment(uri);
    });
    if (it == w.awaiting_frame.end())
        return std::nullopt;
    auto awaiting = std::move(*it);
    w.awaiting_frame.erase(it);
    return awaiting;
}

// The handler's second answer, now that the frame is known, can only cancel: the navigation has
// already been stopped.
void decide_with_frame(WebWindow& w, const WebWindow::AwaitingFrame& awaiting, NavigationFrame frame) {
    Navigation navigation;
    navigation.frame = frame;
    navigation.link_clicked = awaiting.link_clicked;
    (void)decide(w, awaiting.uri.c_str(), navigation);
}

// The response decision is the one place where WebKitGTK says whether a document is the main
// frame's. data: documents wait for it (see on_decide_policy). A navigation that waited for its
// frame gets here only if the web process failed to stop its request; then at least nothing of the
// response is shown.
gboolean decide_response(WebWindow& w, WebKitResponsePolicyDecision* decision) {
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
    const NavigationFrame frame = webkit_response_policy_decision_is_main_frame_main_resource(decision)
                                      ? NavigationFrame::main
                                      : NavigationFrame::sub;
    if (auto awaiting = take_awaiting(w, uri)) {
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        decide_with_frame(w, *awaiting, frame);
        return TRUE;
    }
    if (!is_data_address(uri))
        return FALSE;
    Navigation navigation;
    navigation.frame = frame;
    if (decide(w, uri, navigation) == NavigationDecision::allow)
        return FALSE;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

// More than a page has under way at once; a navigation the page replaced before its request left
// must not wait for ever.
constexpr std::size_t most_awaiting_frame = 64;

// The handler can decide only once it knows the frame: the navigation goes on as far as the web
// process, which stops its request before it leaves and says whose it was (on_page_message).
bool let_through_for_frame(WebWindow& w, const char* uri, const Navigation& navigation) {
    if (!w.guarded || !uri) {
        w.backend->warn_unguarded("the page's web process did not load the web-process extension");
        return false;
    }
    w.awaiting_frame.push_back({uri, navigation.link_clicked});
    if (w.awaiting_frame.size() > most_awaiting_frame)
        w.awaiting_frame.pop_front();
    // Sent before the decision is answered: the web process handles the two in this order.
    webkit_web_view_send_message_to_page(
        w.view, webkit_user_message_new(extension::expect_navigation, g_variant_new_string(uri)), nullptr,
        nullptr, nullptr);
    return true;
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
    // WebKitGTK does not say here which frame navigates: the action, its request (the same headers
    // for a frame as for the page) and the decision carry no frame, and the frame name names only
    // the target of a new window.
    Navigation navigation;
    navigation.frame = NavigationFrame::unknown;
    navigation.link_clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No page opens windows here, and a new window sends no request that would tell its
        // opener: the handler sees the request, and nothing else happens.
        (void)decide(*w, uri, navigation);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A data: document touches no network and calls for no action, so it is decided at its
    // response, where the frame is known.
    bool go = is_data_address(uri);
    if (!go) {
        switch (decide(*w, uri, navigation)) {
        case NavigationDecision::allow:
            go = true;
            break;
        case NavigationDecision::cancel:
            break;
        case NavigationDecision::ask_with_frame:
            go = let_through_for_frame(*w, uri, navigation);
            break;
        }
    }
    if (!go) {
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
    navigation.link_clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    (void)decide(*w, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), navigation);
    return nullptr;
}

// What the web-process extension says about the window's page (extension/messages.hpp).
gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const std::string_view name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (name == extension::page_guarded) {
        w->guarded = true;
    } else if (name == extension::document_parsed) {
        w->backend->report_page_parsed(w->label);
    } else if (name == extension::navigation_stopped) {
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)")))
            return TRUE;
        const char* uri = nullptr;
        gboolean page_itself = FALSE;
        g_variant_get(parameters, "(&sb)", &uri, &page_itself);
        // The page's address, which the extension compared, is the main frame's only while the
        // main frame loads: a frame's navigation to an address the page failed to reach before
        // is still a frame's.
        if (auto awaiting = take_awaiting(*w, uri))
            decide_with_frame(*w, *awaiting,
                              page_itself && w->provisional ? NavigationFrame::main : NavigationFrame::sub);
    } else {
        return FALSE;
    }
    return TRUE;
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
        w->backend->report_page_committed(w->label);
    }
    if (event == WEBKIT_LOAD_STARTED) {
        w->provisional = true;
        w->process_gone = false;
        // A page-initiated navigation still shows the old address here; the address being loaded
        // is the one the navigation decision let through.
        w->load_failed = false;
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
        w->backend->report_page_parsed(w->label);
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
    const bool stopped = failing_uri && std::string_view(failing_uri) == extension::stopped_address;
    if (!replaced && !stopped && failing_uri)
        w->failed_uri = failing_uri;
    return TRUE;
}

// The page's process ended (it crashed or was killed): the view shows its last picture until it
// loads again, which a reload does.
void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->process_gone = true;
    w->guarded = false;
    w->provisional = false;
    w->awaiting_frame.clear();
    w->backend->report_page_gone(w->label);
}

// A stopped navigation's request comes here instead of leaving: it fails as a cancelled load, which
// leaves the page as it was.
void on_stopped_request(WebKitURISchemeRequest* request, gpointer) {
    ErrorPtr error(g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED,
                                       "the navigation was stopped before its request was sent"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Outside a load the view's address changes only with the page it shows (a fragment, the history
// API); while a load is under way it follows the load and its redirects instead, and once the page's
// process has ended it is empty.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (!w->provisional && uri && *uri)
        w->shown_uri = uri;
}

// GtkWindow's own order runs the window's accelerators and mnemonics before the focused widget
// sees the key, so a page would never see Ctrl+C, Ctrl+A and the other keys of the menu. Here the
// focused web view gets the key first. WebKit takes every key at once and hands it to the page in
// the web process; a key the page leaves alone is sent through GTK again, comes back here, and this
// time the web view lets it pass, so the menu's accelerators get it. Quit and Close Window are the
// application's, as a browser keeps them: no page can keep the user in. While the page's process
// has ended WebKit would swallow every key, so the menu gets them all.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    GtkWindow* window = GTK_WINDOW(widget);
    if (is_reserved_key(w->backend->application(), event) && gtk_window_activate_key(window, event))
        return TRUE;
    if (!w->process_gone && gtk_window_propagate_key_event(window, event))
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
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_page_message), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_process_terminated), w.get());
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
    webkit_web_view_load_uri(w->view, address.c_str());
    return {};
}

void register_stop_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, extension::stop_scheme, on_stopped_request, nullptr,
                                           nullptr);
}

} // namespace platform::gtk
