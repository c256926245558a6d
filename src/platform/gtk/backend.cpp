// The GTK 3 + WebKitGTK 4.1 backend.
//
// Supported:
// - One GtkApplication per process, its id the bundle identifier; a second launch hands its URL
//   arguments to the running instance ("URLs opened"), as do the first instance's own arguments.
// - The event loop of the seam's run (app.cpp runs the set-up hook and delivers the run events):
//   ready at GApplication's startup, ended at its shutdown. The application stays up without
//   windows until exit() or Quit, and quits when its last window is closed or when the user closes
//   the last window on screen.
// - A second launch without URLs brings the running instance's window forward, un-minimised.
// - Windows with one web view each: title, inner and minimum inner size, resizable, decorations,
//   always on top, hidden at creation, centred, window and web-view background colour (set
//   before the first paint). Every window is an ordinary one to the window manager, undecorated
//   ones included, so the user can close it and focus it again. All web views share one web
//   context and, through "related-view", one web process.
// - The asset scheme "app" (pages at app://localhost/...), served from the embedded store.
// - Navigation handler for navigations and new-window requests (target=_blank and window.open);
//   page-load started and finished with the address of the page being loaded; a failed load is
//   reported as failed and shows no error page of WebKit's own: the window keeps what it showed.
// - The frame of a navigation the handler can decide only with it: a web-process extension
//   (extension/) stops its request before it leaves and tells whether the page's own document or a
//   frame's was to be replaced; the handler is then asked again. Web processes are not swapped on
//   cross-site navigations, so that the process told to expect a navigation is the one that sends
//   its request.
// - The main-thread operations of the seam (app.cpp applies its thread rules and checks); one
//   posting path (g_idle_add_full); every document's commit and parsing (DOMContentLoaded, through
//   the extension), every load's end and the end of a page's process reported to the seam, which
//   decides which document each script reaches. A reload after a page's process ended loads the
//   page again in a new one.
// - Quit and Close Window act on their keys before the page sees them; every other key reaches the
//   page first (and the menu only when the page leaves it), and reaches the menu alone while the
//   page's process has ended.
// - Drag and drop of files from other programs (entered, moved, dropped, left).
// - A menu bar with own items (actions and accelerators) and the standard items Linux has:
//   About, Quit, Close Window, Undo, Redo, Cut, Copy, Paste, Select All, Minimize, Zoom,
//   Full Screen.
// - Folder picker (GtkFileChooserNative), default browser (GIO), reveal in the file manager
//   (FileManager1 over D-Bus, else the parent folder with the default handler). The picker and
//   About are transient for a window kept above while one is on screen, else for the window in
//   use.
// - Resource folder beside bin/, XDG data folder, restart by exec, exit with a status.
// - SIGTERM, SIGINT and SIGHUP end the application as Quit does: the exit event runs once and
//   run() returns 0.
//
// Not supported:
// - Telling main-frame from subframe navigations when the handler is first asked: WebKitGTK's
//   policy decisions do not say which frame navigates. Navigations that send no request (to
//   about:blank or about:srcdoc) and new-window requests are never told apart; about:blank and
//   srcdoc frames created by the page load without asking. Without the extension nothing is told
//   apart.
// - Services, Hide, Hide Others and Show All: GTK has nothing like them; they are left out with
//   the separators they would leave doubled.
// - New windows opened by pages: a new-window request goes to the navigation handler and then
//   nothing opens, whatever the handler answers.
// - A menu bar on undecorated windows: the splash-like window shows none.
// - Centring and always-on-top are requests to the window manager; Wayland ignores centring.
#include "platform/gtk/backend.hpp"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

namespace platform::gtk {

// A post reaches the main thread through GLib's own locks, which a thread checker does not see.
// So the owner is published with release and read with acquire, and the rest is read only under
// the owner's lock, which the posting thread held while it wrote it.
struct GtkBackend::Post {
    std::atomic<GtkBackend*> owner{nullptr};
    std::function<void()> work;
    guint source = 0;
};

GtkBackend::GtkBackend(Context context, Options options)
    : m_context(std::move(context)), m_options(std::move(options)),
      m_main_thread(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
    end_posting();
}

bool GtkBackend::is_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

// ---- posting -----------------------------------------------------------------------------------

bool GtkBackend::post(std::function<void()> work) {
    std::lock_guard lock(m_post_lock);
    if (m_posting_ended)
        return false;
    auto* post = new Post;
    post->work = std::move(work);
    post->owner.store(this, std::memory_order_release);
    post->source = g_idle_add_full(G_PRIORITY_DEFAULT, run_post, post, free_post);
    m_pending_posts.insert(post);
    return true;
}

gboolean GtkBackend::run_post(gpointer data) {
    auto* post = static_cast<Post*>(data);
    {
        GtkBackend* owner = post->owner.load(std::memory_order_acquire);
        std::lock_guard lock(owner->m_post_lock);
        owner->m_pending_posts.erase(post);
    }
    try {
        post->work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uncaught exception on the main thread: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "uncaught exception on the main thread\n");
    }
    return G_SOURCE_REMOVE;
}

void GtkBackend::free_post(gpointer data) {
    delete static_cast<Post*>(data);
}

// After the loop has ended nothing would run what is still queued: drop it, so that a thread
// waiting for an answer learns of it (its promise breaks) instead of waiting for ever.
void GtkBackend::end_posting() {
    std::unordered_set<Post*> pending;
    {
        std::lock_guard lock(m_post_lock);
        m_posting_ended = true;
        pending.swap(m_pending_posts);
    }
    for (Post* post : pending)
        g_source_remove(post->source);
}

// ---- windows -----------------------------------------------------------------------------------

std::shared_ptr<WebWindow> GtkBackend::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

void GtkBackend::forget(const WebWindow& window) {
    std::string label = window.label;
    m_windows.erase(label);
    window_gone(label);
    // Closing the last window ends the application, as the user expects of a window's close
    // button; while the app is ending this changes nothing.
    if (m_windows.empty() && m_app && !m_shutting_down)
        g_application_quit(G_APPLICATION(m_app.get()));
}

void GtkBackend::closing_by_user(const WebWindow& closing) {
    bool others_shown = false;
    for (auto& [label, window] : m_windows)
        others_shown |= window.get() != &closing && gtk_widget_get_visible(GTK_WIDGET(window->window));
    if (!others_shown && m_app && !m_shutting_down)
        g_application_quit(G_APPLICATION(m_app.get()));
}

// Brings the window the user last used forward, un-minimised; hidden windows stay hidden.
void GtkBackend::present_on_screen() {
    for (GList* l = gtk_application_get_windows(m_app.get()); l; l = l->next) {
        auto* candidate = GTK_WINDOW(l->data);
        bool ours = false;
        for (auto& [label, window] : m_windows)
            ours |= window->window == candidate;
        if (ours && gtk_widget_get_visible(GTK_WIDGET(candidate))) {
            gtk_window_deiconify(candidate);
            gtk_window_present(candidate);
            return;
        }
    }
}

WebWindow* GtkBackend::focused_window() {
    GtkWindow* active = m_app ? gtk_application_get_active_window(m_app.get()) : nullptr;
    for (auto& [label, window] : m_windows)
        if (window->window == active)
            return window.get();
    return nullptr;
}

// A window kept above the others hides a dialog that is not its own: while one is on screen (the
// splash, before the main window shows), dialogs belong to it; else to the window in use.
WebWindow* GtkBackend::dialog_parent() {
    for (auto& [label, window] : m_windows)
        if (window->keep_above && gtk_widget_get_visible(GTK_WIDGET(window->window)))
            return window.get();
    return focused_window();
}

void GtkBackend::show_impl(const std::string& label) {
    if (auto w = find(label))
        gtk_widget_show(GTK_WIDGET(w->window));
}

void GtkBackend::focus_impl(const std::string& label) {
    if (auto w = find(label))
        gtk_window_present(w->window);
}

void GtkBackend::close_impl(const std::string& label) {
    if (auto w = find(label))
        gtk_widget_destroy(GTK_WIDGET(w->window));
}

Result<bool> GtkBackend::is_visible_impl(const std::string& label) {
    return gtk_widget_get_visible(GTK_WIDGET(find(label)->window)) != FALSE;
}

Result<std::string> GtkBackend::url_impl(const std::string& label) {
    auto w = find(label);
    // While a load is provisional the view's address is the load's; once the page's process has
    // ended the view has none, but still shows the last page.
    if ((w->provisional || w->process_gone) && w->shown_uri)
        return *w->shown_uri;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri)
        return fail("the window shows no page yet");
    return std::string(uri);
}

void GtkBackend::eval_impl(const std::string& label, const std::string& script) {
    if (auto w = find(label))
        webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::reload_impl(const std::string& label) {
    if (auto w = find(label))
        webkit_web_view_reload(w->view);
}

void GtkBackend::navigate_impl(const std::string& label, const std::string& address) {
    if (auto w = find(label))
        webkit_web_view_load_uri(w->view, address.c_str());
}

void GtkBackend::on_window_event_impl(const std::string& label, WindowEventHandler handler) {
    if (auto w = find(label))
        w->on_window_event = std::move(handler);
}

void GtkBackend::deliver_window_event(WebWindow& window, const WindowEvent& event) {
    // The handler may close its own window; keep it alive for the call.
    if (auto keep = find(window.label); keep && keep->on_window_event) {
        auto handler = keep->on_window_event;
        handler(event);
    }
}

// ---- menu events -------------------------------------------------------------------------------

void GtkBackend::on_menu_event_impl(MenuEventHandler handler) {
    m_on_menu_event = std::move(handler);
}

void GtkBackend::deliver_menu_event(const std::string& id) {
    if (!m_on_menu_event)
        return;
    auto handler = m_on_menu_event;
    App app = app_handle();
    handler(app, id);
}

Result<> GtkBackend::set_menu_impl(MenuBar menu) {
    auto model = build_menu(*this, menu, ++m_menu_generation);
    if (!model)
        return std::unexpected(model.error());
    gtk_application_set_menubar(m_app.get(), G_MENU_MODEL(model->get()));
    for (auto& [label, window] : m_windows)
        attach_menubar(*window, G_MENU_MODEL(model->get()));
    return {};
}

// ---- life cycle --------------------------------------------------------------------------------

void GtkBackend::quit_impl() {
    g_application_quit(G_APPLICATION(m_app.get()));
}

void GtkBackend::on_startup(GApplication* application, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // The application lives without windows (before the first one, between the splash and the
    // main window) until it is told to quit.
    g_application_hold(application);
    if (backend->m_icon)
        gtk_window_set_default_icon(backend->m_icon.get());
    backend->loop_ready();
}

void GtkBackend::on_activate(GApplication*, gpointer self) {
    // A launch without URLs. For a second launch this is how the user asks for the running
    // application: it comes forward. At the first launch the window shown is already in front.
    auto* backend = static_cast<GtkBackend*>(self);
    if (backend->running())
        backend->present_on_screen();
}

void GtkBackend::on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    RunEvent event{RunEvent::Kind::urls_opened, {}};
    for (gint i = 0; i < n; ++i) {
        std::string uri = take_text(g_file_get_uri(files[i]));
        if (auto parsed = url::parse(uri))
            event.urls.push_back(std::move(*parsed));
    }
    if (!event.urls.empty())
        backend->deliver_run_event(event);
}

void GtkBackend::on_shutdown(GApplication*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // The loop has run its last turn: refuse new work and fail what is queued before the exit
    // event, so that a thread the exit handler waits for gets an error instead of an answer that
    // would never come.
    backend->end_posting();
    backend->m_shutting_down = true;
    backend->loop_ended();
    std::vector<GtkWidget*> windows;
    for (auto& [label, window] : backend->m_windows)
        windows.push_back(GTK_WIDGET(window->window));
    for (GtkWidget* window : windows)
        gtk_widget_destroy(window);
    // No turn of the loop follows to send the windows' end to the display: without this, an
    // application run inside a longer-lived process would leave them on screen.
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_flush(display);
}

Result<> GtkBackend::init() {
    if (m_options.argv.empty())
        m_options.argv = own_command_line();
    if (m_options.argv.empty())
        m_options.argv.push_back(m_options.executable.string());
    if (!g_application_id_is_valid(m_context.identifier.c_str()))
        return fail("\"" + m_context.identifier + "\" is not a valid application id");
    apply_platform_workarounds();
    // Without a display GTK would end the process with a fatal error of its own once the
    // application starts; found here, it is an error the caller can report.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (display && *display)
            return fail(std::string("cannot open display \"") + display + "\"");
        if (wayland && *wayland)
            return fail(std::string("cannot open display \"") + wayland + "\"");
        return fail("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    }
    reap_inherited_children();

    m_app = Ref<GtkApplication>::adopt(
        gtk_application_new(m_context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(m_app.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(m_app.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(m_app.get(), "open", G_CALLBACK(on_open), this);
    g_signal_connect(m_app.get(), "shutdown", G_CALLBACK(on_shutdown), this);

    if (m_context.default_icon_rgba.size() == 32 * 32 * 4) {
        GBytes* pixels = g_bytes_new(m_context.default_icon_rgba.data(), m_context.default_icon_rgba.size());
        m_icon = Ref<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(pixels);
    }

    // A page told to expect a navigation must be the one that sends its request, so a navigation
    // never moves to a new web process of its own.
    m_web_context = Ref<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr)));
    register_asset_scheme(m_web_context.get(), *this);
    register_stop_scheme(m_web_context.get());
    const auto& extensions = m_options.web_extensions;
    std::error_code ec;
    if (extensions.empty() || !std::filesystem::exists(extensions / MIROK_WEB_EXTENSION_FILE, ec))
        warn_unguarded("the web-process extension " MIROK_WEB_EXTENSION_FILE " is not in " +
                       (extensions.empty() ? std::string("any folder given") : extensions.string()));
    else
        webkit_web_context_set_web_extensions_directory(m_web_context.get(), extensions.c_str());
    return {};
}

void GtkBackend::warn_unguarded(std::string_view why) {
    if (std::exchange(m_warned_unguarded, true))
        return;
    std::fprintf(stderr, "%s: %.*s; outside addresses that a page opens other than by a link are cancelled\n",
                 m_context.product_name.c_str(), static_cast<int>(why.size()), why.data());
    std::fflush(stderr);
}

gboolean GtkBackend::on_quit_signal(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // A logout, a kill or Ctrl+C in a terminal: the normal way out, so that the exit event stops
    // the helper instead of leaving it behind. Another signal while ending changes nothing.
    if (backend->m_app)
        g_application_quit(G_APPLICATION(backend->m_app.get()));
    return G_SOURCE_CONTINUE;
}

int GtkBackend::run_impl() {
    m_main_thread = std::this_thread::get_id();
    // GLib turns the signals into events of the main loop; removing the sources afterwards gives
    // the signals their default action back.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        m_signal_sources.push_back(g_unix_signal_add(signal, on_quit_signal, this));
    std::vector<char*> argv;
    for (auto& arg : m_options.argv)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int status =
        g_application_run(G_APPLICATION(m_app.get()), static_cast<int>(argv.size() - 1), argv.data());
    end_posting();
    for (guint source : m_signal_sources)
        g_source_remove(source);
    m_signal_sources.clear();
    return status;
}

Result<std::unique_ptr<Runner>> build(Builder builder, Context context) {
    return build(std::move(builder), std::move(context), Options{});
}

Result<std::unique_ptr<Runner>> build(Builder builder, Context context, Options options) {
    auto backend = std::make_shared<GtkBackend>(std::move(context), std::move(options));
    if (auto ready = backend->init(); !ready)
        return std::unexpected(ready.error());
    return std::make_unique<Runner>(std::move(backend), std::move(builder));
}

} // namespace platform::gtk
