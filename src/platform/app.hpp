// The seam between the shell and the windowing platform.
//
// The shell sees only plain values here: labels, parsed URLs, lists of paths, menu ids. A backend
// (gtk/ for the real desktop, testing/ for tests) implements `Backend`; `App` and `Window` are cheap
// handles to it that any thread may copy and use.
//
// The thread rules, kept here for every backend (app.cpp applies them):
// - Handlers (set-up hook, run events, menu events, navigation, page load, window events) run on
//   the main thread.
// - `Window::show`, `focus`, `is_visible` and `url` act at once on the main thread. From another
//   thread show and focus are posted; is_visible and url block that thread until the main thread
//   has answered.
// - `Window::close` is always queued, also on the main thread.
// - `Window::eval`, `Window::reload` and `Window::navigate` are posted and never waited for. A
//   script reaches the document the window shows once that document has been parsed, without
//   waiting for its subresources or for a page that is still being fetched (see `Delivery`).
// - `App::exit` ends the loop at once on the main thread; from another thread it is posted.
// - A query whose answer the main thread can no longer give (the loop ended) fails; it never hangs.
//
// The run of the application, from the set-up hook to the exit status, is the seam's too: app.cpp
// writes it once (`Runner::run`), and a backend only runs its loop and reports where it stands.
#pragma once

#include "url/url.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

namespace platform {

// A failure as the user or the log will see it.
struct Error {
    std::string message;
};

template <typename T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
    friend bool operator==(const Color&, const Color&) = default;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// ---- windows ---------------------------------------------------------------------------------

// A load that ends with an error reports `failed` in place of `finished`; a load that is cancelled
// or replaced by another navigation reports neither.
enum class PageLoadEvent { started, finished, failed };

class Window;

// Which frame of the page a navigation is for. A platform that cannot tell the page's own
// navigations from those of its frames when it asks says `unknown`.
enum class NavigationFrame { main, sub, unknown };

// What a platform knows of a navigation besides its target.
struct Navigation {
    NavigationFrame frame = NavigationFrame::main;
    // A link was followed: clicked by the user, or by a script for them. Scripts, timers, refreshes,
    // forms and redirects that move a page are not links.
    bool link_clicked = false;
};

// A navigation handler's answer.
enum class NavigationDecision {
    allow,
    cancel,
    // The answer depends on the frame, which the platform did not know (`NavigationFrame::unknown`).
    // The platform stops the navigation before anything of it is sent, and asks again with the frame
    // once it knows it; that second answer can only cancel. A platform that cannot find the frame
    // out cancels the navigation and does not ask again.
    ask_with_frame,
};

// Decides whether the web view may navigate to the target. Asked for every navigation of the page
// and its frames, redirects included, and for every new-window request of the window's web view
// (which never opens a window, whatever the answer).
using NavigationHandler =
    std::function<NavigationDecision(const url::Url& target, const Navigation& navigation)>;
// Called at the start and at the end of every load, with the URL of the page actually loaded (of
// the page that failed to load, for a failed load).
using PageLoadHandler = std::function<void(Window& window, PageLoadEvent event, const url::Url& page)>;

// How a script reaches the page of a window. It always runs on the document the window shows:
// at once when that document has been parsed (its images, frames and other subresources are not
// waited for, nor a page that is still being fetched to replace it), else as soon as it has been.
// A script waiting for a document is dropped when another document takes its place first or when
// the page's process ends; scripts asked before the window's first document wait for that one.
enum class Delivery {
    parsed,
    // As `parsed`, and the document notes that it has had this script.
    noted,
    // As `noted`, unless the document has already had the same script noted, or is waiting for it:
    // then it is dropped. For a message that is sent again with every load of a page.
    once_per_document,
};

struct WindowEvent {
    enum class Kind { drag_entered, drag_moved, drag_dropped, drag_left };
    Kind kind = Kind::drag_left;
    std::vector<std::string> paths; // entered and dropped only; file-system paths as bytes
};
using WindowEventHandler = std::function<void(const WindowEvent& event)>;

struct WindowSettings {
    std::string label;
    std::string page; // an embedded page, e.g. "splash.html", served under the asset scheme
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool visible = true;
    bool centered = false;
    std::optional<Color> window_background;
    std::optional<Color> webview_background;
    NavigationHandler on_navigation; // none: every navigation proceeds
    PageLoadHandler on_page_load;
};

class Backend;

// A handle to a window, found by label. Operations on a window that no longer exists fail with an
// error (the window was closed) rather than crash.
class Window {
  public:
    Window(std::shared_ptr<Backend> backend, std::string label)
        : m_backend(std::move(backend)), m_label(std::move(label)) {}

    const std::string& label() const { return m_label; }
    class App app() const;

    Result<> show();
    Result<> focus();
    Result<> close();
    Result<bool> is_visible();
    Result<std::string> url(); // the address the web view shows now, after redirects
    // Runs the script on the document the window shows, as `Delivery` says.
    Result<> eval(std::string script, Delivery delivery = Delivery::parsed);
    // Reloads the page: runs the script (one that reloads the document, such as "location.reload()")
    // at once on the document the window shows, also while it is being parsed or while another page
    // is being fetched, and before the window's first document only once that one is there. When the
    // page's process has ended, the platform loads the last page again itself.
    Result<> reload(std::string script);
    Result<> navigate(std::string address);
    // Registration is posted to the main thread; a failure to post is not reported.
    void on_window_event(WindowEventHandler handler);

  private:
    std::shared_ptr<Backend> m_backend;
    std::string m_label;
};

// ---- menu ------------------------------------------------------------------------------------

// Standard items are carried out by the platform; ones the platform does not have are left out of
// the menu by the backend.
enum class StandardItem {
    about,
    services,
    hide,
    hide_others,
    show_all,
    quit,
    close_window,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    fullscreen,
    minimize,
    maximize,
};

struct OwnItem {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator; // "CmdOrCtrl+O": CmdOrCtrl is Ctrl on Linux
    friend bool operator==(const OwnItem&, const OwnItem&) = default;
};

struct StandardMenuItem {
    StandardItem role;
    std::optional<std::string> label; // none: the platform's own label
    friend bool operator==(const StandardMenuItem&, const StandardMenuItem&) = default;
};

struct Separator {
    friend bool operator==(const Separator&, const Separator&) = default;
};

using MenuItem = std::variant<OwnItem, StandardMenuItem, Separator>;

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
    friend bool operator==(const Submenu&, const Submenu&) = default;
};

struct MenuBar {
    std::vector<Submenu> submenus;
    friend bool operator==(const MenuBar&, const MenuBar&) = default;
};

using MenuEventHandler = std::function<void(class App& app, const std::string& id)>;

// ---- run events ------------------------------------------------------------------------------

struct RunEvent {
    enum class Kind { ready, exit, urls_opened, other };
    Kind kind = Kind::other;
    std::vector<url::Url> urls; // urls_opened only, in the order the system gave them
};

using RunEventHandler = std::function<void(class App& app, const RunEvent& event)>;
using SetupHook = std::function<Result<>(class App& app)>;

// Folder picker result: the chosen folder, or none when cancelled. Called on a thread of its own.
using FolderPicked = std::function<void(std::optional<std::string> folder)>;

// Features a backend can be built with; the shell asks for both.
enum class Plugin { dialog, updater };

// ---- backend ---------------------------------------------------------------------------------

// What a platform implements. The shell never calls it directly: App and Window check the
// arguments, apply the thread rules, write the error texts and hold a window's scripts until its
// document can take them; they call the `*_impl` hooks only on the main thread, and the window ones
// only for a window that exists at that moment. A backend reports its windows' documents and ends
// back to them.
class Backend : public std::enable_shared_from_this<Backend> {
  public:
    virtual ~Backend() = default;

    // Any thread.
    virtual bool is_main_thread() const = 0;
    // Runs the function on the main thread's event loop, in order; false when it could not be
    // posted (the loop has ended). Work still queued when the loop ends is dropped, never run.
    virtual bool post(std::function<void()> work) = 0;
    virtual Result<std::filesystem::path> resource_dir() = 0;
    virtual Result<std::filesystem::path> data_dir() = 0;
    // Restarts the application: does not return on success.
    virtual Error restart() = 0;

    // Whether a window with the label exists now; any thread.
    bool has_window(std::string_view label) const;
    bool has_plugin(Plugin plugin) const;
    const std::vector<Plugin>& plugins() const { return m_plugins; }

    // Shared records, keyed by type. Registering a type twice or fetching one never registered
    // is a fatal error.
    template <typename T> void manage(std::shared_ptr<T> record);
    template <typename T> T& state();

  protected:
    // ---- the run's hooks ----
    // Makes the calling thread the main thread and runs the event loop on it until the loop ends.
    // Once the loop is ready to take work the backend reports `loop_ready`, and once it has run its
    // last turn and refuses further work it reports `loop_ended`; a loop that never became the
    // application's (another instance of it runs already) reports neither. Returns the platform's
    // own status: 0 unless the platform itself failed.
    virtual int run_impl() = 0;
    // Main thread: ends the event loop. Asked again while the loop is ending, it changes nothing.
    virtual void quit_impl() = 0;
    // Writes one line of the seam's own, without its line feed, where the user reads the program's
    // errors: standard error unless a backend says otherwise.
    virtual void write_error_impl(std::string_view line);

    // ---- hooks: main thread only ----
    // The label is new and not empty, the inner size positive.
    virtual Result<> create_window_impl(WindowSettings settings) = 0;
    virtual void show_impl(const std::string& label) = 0;
    virtual void focus_impl(const std::string& label) = 0;
    virtual void close_impl(const std::string& label) = 0;
    virtual Result<bool> is_visible_impl(const std::string& label) = 0;
    virtual Result<std::string> url_impl(const std::string& label) = 0;
    // The window's document has been parsed.
    virtual void eval_impl(const std::string& label, const std::string& script) = 0;
    // The window's page process has ended: loads the last page it showed again.
    virtual void reload_impl(const std::string& label) = 0;
    virtual void navigate_impl(const std::string& label, const std::string& address) = 0;
    virtual void on_window_event_impl(const std::string& label, WindowEventHandler handler) = 0;
    virtual Result<> set_menu_impl(MenuBar menu) = 0;
    virtual void on_menu_event_impl(MenuEventHandler handler) = 0;
    // The dialog plugin is part of the application. The callback runs later on another thread.
    virtual Result<> pick_folder_impl(std::string title, FolderPicked on_picked) = 0;
    // Never waits for the browser or the file manager.
    virtual Result<> open_url_impl(const std::string& address) = 0;
    virtual Result<> reveal_impl(const std::filesystem::path& folder) = 0;

    // ---- reports: main thread only ----
    // The event loop is ready: runs the set-up hook and then delivers the ready event, or, when the
    // hook fails, writes why and quits the loop.
    void loop_ready();
    // The event loop has run its last turn and work posted from now on is refused: delivers the exit
    // event, unless the set-up hook failed.
    void loop_ended();
    // Delivers a run event of the platform's (URLs opened, other): only between a successful set-up
    // hook and the exit event.
    void deliver_run_event(const RunEvent& event);
    // The set-up hook has succeeded and the exit event has not been delivered.
    bool running() const { return m_run_stage == RunStage::running; }

    // A window shows no document from its creation until its backend reports the first.
    // A new document has taken the place of the one the window showed: scripts that waited for the
    // old one are dropped, and scripts wait from now until the new one has been parsed.
    void page_committed(const std::string& label);
    // The document the window shows has been parsed, or its load has ended (finished or failed:
    // then the window shows whatever page it showed before). The scripts that waited run now, in
    // the order they were asked, before the page-load handler hears of an end.
    void page_parsed(const std::string& label);
    // The window's page process has ended: the window shows no document until the next one is
    // committed, and scripts asked meanwhile are dropped.
    void page_gone(const std::string& label);
    // The window is gone, whoever closed it; scripts still waiting for it are dropped.
    void window_gone(const std::string& label);

  private:
    friend class App;
    friend class Window;
    friend class Runner;

    // Main thread: the whole run, as `Runner::run` says.
    int run(RunEventHandler on_run_event);
    // Any thread: keeps the status of the first request to exit.
    void request_exit(int code);

    // What the seam keeps of a window besides the backend's own record of it.
    struct WindowPage {
        enum class Document { none, parsing, parsed, gone };
        enum class Kind { parsed, noted, once_per_document, reload };
        struct Script {
            std::string text;
            Kind kind;
        };
        Document document = Document::none;
        std::vector<Script> waiting;    // for the document being parsed (or the first one)
        std::vector<std::string> given; // noted scripts the document has had
    };
    // Main thread: runs the script on the window's document now, holds it until the document has
    // been parsed, or drops it, as `Delivery` and `Window::reload` say.
    void deliver(const std::string& label, WindowPage::Script script);

    mutable std::mutex m_pages_lock;
    std::unordered_map<std::string, WindowPage> m_pages;
    std::vector<Plugin> m_plugins; // set before the loop runs, read-only afterwards

    // The run; main thread only, but for the exit status.
    enum class RunStage { built, running, failed, ended };
    RunStage m_run_stage = RunStage::built;
    SetupHook m_setup;
    RunEventHandler m_on_run_event;
    std::mutex m_exit_lock;
    std::optional<int> m_exit_code;

    std::mutex m_state_lock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

[[noreturn]] void fatal(std::string_view message);

template <typename T> void Backend::manage(std::shared_ptr<T> record) {
    std::lock_guard lock(m_state_lock);
    if (!m_state.emplace(std::type_index(typeid(T)), std::move(record)).second)
        fatal("state of this type is already managed");
}

template <typename T> T& Backend::state() {
    std::lock_guard lock(m_state_lock);
    auto it = m_state.find(std::type_index(typeid(T)));
    if (it == m_state.end())
        fatal("state of this type was never managed");
    return *static_cast<T*>(it->second.get());
}

// ---- application handle ----------------------------------------------------------------------

// The application handle: a cheap copyable value, usable from any thread.
//
// Thread rules of its operations:
// - `create_window` and `set_menu` act at once on the main thread; from another thread they are
//   posted and the caller waits for the answer.
// - `on_menu_event`, `pick_folder`, `open_url`, `reveal` and `exit` act at once on the main thread
//   and are posted from other threads, never waited for.
class App {
  public:
    explicit App(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    template <typename T> T& state() const { return m_backend->state<T>(); }

    std::optional<Window> window(std::string_view label) const;
    Result<Window> create_window(WindowSettings settings) const;

    Result<> set_menu(MenuBar menu) const;
    void on_menu_event(MenuEventHandler handler) const;

    // Fails when the application was built without the dialog plugin.
    Result<> pick_folder(std::string title, FolderPicked on_picked) const;
    Result<> open_url(const std::string& address) const;
    Result<> reveal(const std::filesystem::path& folder) const;

    Result<std::filesystem::path> resource_dir() const { return m_backend->resource_dir(); }
    Result<std::filesystem::path> data_dir() const { return m_backend->data_dir(); }

    bool post(std::function<void()> work) const { return m_backend->post(std::move(work)); }
    bool is_main_thread() const { return m_backend->is_main_thread(); }
    Error restart() const { return m_backend->restart(); }
    // Ends the event loop: the exit event is delivered and the run returns the code of the first
    // request to exit.
    void exit(int code) const;

    const std::shared_ptr<Backend>& backend() const { return m_backend; }

  private:
    std::shared_ptr<Backend> m_backend;
};

// ---- building and running --------------------------------------------------------------------

// The scheme under which every backend serves the embedded pages to its web views; a page's
// address is e.g. "app://localhost/index.html".
inline constexpr std::string_view asset_scheme = "app";

// The compiled-in application context a backend is built from: identity, icon, embedded pages.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier; // the bundle identifier: the application id on the session bus
    std::string description;
    std::span<const std::uint8_t> default_icon_rgba; // 32 x 32, 4,096 bytes, rows top to bottom
    // The embedded asset store: exact key to fresh decompressed bytes, and the asset service's
    // resolution of a request path to a key.
    std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)> asset;
    std::function<std::optional<std::string>(std::string_view request_path)> resolve_asset;
    std::function<std::string_view(std::string_view key)> mime_type;
    // The installed program's resource folder; empty when the program is not installed.
    std::filesystem::path resource_dir;
};

// Collects what the application is built from. A backend's build function turns it into a Runner.
struct Builder {
    std::vector<Plugin> plugins;
    std::vector<std::function<void(Backend&)>> state; // registrations, in order
    SetupHook setup;

    Builder& plugin(Plugin p) {
        plugins.push_back(p);
        return *this;
    }
    template <typename T> Builder& manage(std::shared_ptr<T> record) {
        state.push_back([record](Backend& b) { b.manage<T>(record); });
        return *this;
    }
    Builder& setup_hook(SetupHook hook) {
        setup = std::move(hook);
        return *this;
    }
};

// A built application that has not run yet; a backend's build function makes it from its backend
// and the builder.
class Runner {
  public:
    // Gives the backend the builder's plugins, shared records and set-up hook.
    Runner(std::shared_ptr<Backend> backend, Builder builder);
    virtual ~Runner() = default;
    App app() const { return App(m_backend); }
    // Runs the application on the calling thread, which becomes its main thread: the set-up hook
    // once the event loop is ready, then the ready event; the loop, with every run event delivered
    // to the handler; the exit event once, as the loop ends. Returns the code of the first request
    // to exit, 0 without one, or the platform's own status when the platform failed. A set-up hook
    // that fails (or throws) ends the application with the line "Failed to setup app: error
    // encountered during setup hook: {error}" on standard error and status 1; neither the ready
    // nor the exit event is delivered then.
    int run(RunEventHandler on_run_event);

  private:
    std::shared_ptr<Backend> m_backend;
};

inline App Window::app() const {
    return App(m_backend);
}

} // namespace platform
