// The GTK backend's shared declarations; only the files of this folder include it.
#pragma once

#include "platform/gtk/gobject.hpp"
#include "platform/gtk/gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace platform::gtk {

class GtkBackend;

// What a drag from another program has done so far over one web view.
struct DragState {
    bool active = false; // a drag offering file URIs is over the view
    bool entered_sent = false;
    bool dropping = false; // drag-drop came; the data is on its way
    guint leave_check = 0; // idle source confirming a drag-leave
};

// One window and its web view. Touched only on the main thread.
struct WebWindow {
    GtkBackend* backend = nullptr;
    std::string label;
    GtkWindow* window = nullptr; // owned by GTK's list of toplevels until destroyed
    WebKitWebView* view = nullptr;
    GtkBox* box = nullptr;
    GtkWidget* menubar = nullptr;
    bool decorated = true;
    bool keep_above = false;
    Size inner_size;
    std::optional<Size> min_inner_size;
    NavigationHandler on_navigation;
    PageLoadHandler on_page_load;
    WindowEventHandler on_window_event;
    std::optional<std::string> navigating_to; // target of the last allowed main-frame navigation
    // Navigations let through only for the web process to tell their frame, by address; the
    // handler is asked again once it has.
    struct AwaitingFrame {
        std::string uri;
        bool link_clicked = false;
    };
    std::deque<AwaitingFrame> awaiting_frame;
    // The web-process extension runs in the page's process and stops what it is told to expect.
    bool guarded = false;
    // The page's process has ended, and no load has started since.
    bool process_gone = false;
    bool load_failed = false;
    std::optional<std::string> failed_uri; // of a load that failed, until its end is reported
    // Between the start of a load and its commit the page that was there still shows, while the
    // view's address already follows the load and its redirects.
    bool provisional = false;
    std::optional<std::string> shown_uri;
    DragState drag;
    std::string css_name;
};

class GtkBackend final : public Backend {
  public:
    GtkBackend(Context context, Options options);
    ~GtkBackend() override;

    Result<> init();

    bool is_main_thread() const override;
    bool post(std::function<void()> work) override;
    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> data_dir() override;
    Error restart() override;

  protected:
    int run_impl() override;
    void quit_impl() override;
    Result<> create_window_impl(WindowSettings settings) override;
    void show_impl(const std::string& label) override;
    void focus_impl(const std::string& label) override;
    void close_impl(const std::string& label) override;
    Result<bool> is_visible_impl(const std::string& label) override;
    Result<std::string> url_impl(const std::string& label) override;
    void eval_impl(const std::string& label, const std::string& script) override;
    void reload_impl(const std::string& label) override;
    void navigate_impl(const std::string& label, const std::string& address) override;
    void on_window_event_impl(const std::string& label, WindowEventHandler handler) override;
    Result<> set_menu_impl(MenuBar menu) override;
    void on_menu_event_impl(MenuEventHandler handler) override;
    Result<> pick_folder_impl(std::string title, FolderPicked on_picked) override;
    Result<> open_url_impl(const std::string& address) override;
    Result<> reveal_impl(const std::filesystem::path& folder) override;

  public:
    // Used by the files of this folder, on the main thread.
    std::shared_ptr<WebWindow> find(std::string_view label);
    WebWindow* focused_window();
    // The window a dialog is made transient for, so that it shows above it; none leaves the
    // dialog on its own.
    WebWindow* dialog_parent();
    void forget(const WebWindow& window);
    void closing_by_user(const WebWindow& window);
    void deliver_menu_event(const std::string& id);
    void deliver_window_event(WebWindow& window, const WindowEvent& event);
    const Context& context() const { return m_context; }
    GtkApplication* application() const { return m_app.get(); }
    App app_handle() { return App(shared_from_this()); }
    void show_about();
    // Page reports of web_window.cpp to the seam.
    void report_page_committed(const std::string& label) { page_committed(label); }
    void report_page_parsed(const std::string& label) { page_parsed(label); }
    void report_page_gone(const std::string& label) { page_gone(label); }
    // Says once, on standard error, that navigations whose frame only the web process can tell are
    // being cancelled, and why.
    void warn_unguarded(std::string_view why);

  private:
    struct Post;
    static gboolean run_post(gpointer data);
    static void free_post(gpointer data);

    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static void on_open(GApplication*, GFile** files, gint n, const gchar* hint, gpointer self);
    static void on_shutdown(GApplication*, gpointer self);
    static gboolean on_quit_signal(gpointer self);
    void present_on_screen();
    void end_posting();
    void apply_platform_workarounds();

    Context m_context;
    Options m_options;
    std::thread::id m_main_thread;

    Ref<GtkApplication> m_app;
    Ref<WebKitWebContext> m_web_context;
    Ref<GdkPixbuf> m_icon;
    MenuEventHandler m_on_menu_event;
    bool m_warned_unguarded = false;
    bool m_shutting_down = false; // the application's last turn has begun
    int m_menu_generation = 0;
    std::vector<guint> m_signal_sources; // SIGTERM, SIGINT and SIGHUP while run() runs

    std::mutex m_post_lock;
    bool m_posting_ended = false;
    std::unordered_set<Post*> m_pending_posts;

    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> m_windows; // main thread only
    int m_window_serial = 0;
};

// web_window.cpp
void apply_window_sizes(WebWindow& window);
// drag.cpp
void connect_drag(WebWindow& window);
// asset_scheme.cpp
void register_asset_scheme(WebKitWebContext* context, GtkBackend& backend);
// menu.cpp
Result<Ref<GMenu>> build_menu(GtkBackend& backend, const MenuBar& menu, int generation);
void attach_menubar(WebWindow& window, GMenuModel* model);
// Whether the key is the accelerator of Quit or Close Window, which the page does not get first.
bool is_reserved_key(GtkApplication* app, const GdkEventKey* event);
// web_window.cpp
void register_stop_scheme(WebKitWebContext* context);
// paths.cpp
std::vector<std::string> own_command_line();
void reap_inherited_children();

} // namespace platform::gtk
