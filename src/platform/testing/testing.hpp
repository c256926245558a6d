// The testing platform: the whole seam in memory, for tests of the shell's logic.
//
// What it does:
// - keeps a real main thread: the thread that calls run() drains a work queue, so the thread
//   rules that app.cpp applies for every backend hold here too;
// - records windows with their settings, shown, focused and closed state, current address,
//   evaluated scripts and navigations; the menu; folder pickers, opened addresses and reveals;
//   a journal of the operations that change what the user would see, in the order they happen;
// - lets a test fire page loads (and failed loads), the commit and the parsing of a document, the
//   end of a page's process, navigations, menu events, window events and run events (each runs on
//   the main thread and is waited for), and answer a folder picker from a thread of its own, as a
//   real dialog service does;
// - lets a test wait until its records show what it expects, without polling;
// - can be told to fail the build, the creation of one window, or a visibility query.
// What it does not do: load pages (a window shows its page, parsed, from its creation until a
// test fires a load; a reload after the page's process ended is only recorded), run scripts,
// restart.
#pragma once

#include "platform/app.hpp"
#include "platform/testing/event_loop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <set>

namespace platform::testing {

struct Options {
    std::optional<std::string> build_error;    // the build fails with this message
    std::optional<std::string> failing_window; // creating the window with this label fails
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> data_dir;
    // Receives the lines the seam writes to standard error (a failed set-up), without their line
    // feed; none: standard error.
    std::function<void(std::string_view)> standard_error;
};

// What the platform knows of one window, as a copy.
struct WindowRecord {
    WindowSettings settings;
    bool open = true;     // false once a close has been carried out
    bool visible = false; // as the user would see it
    bool focused = false; // the key window
    int shows = 0;        // show requests carried out
    int focuses = 0;      // focus requests carried out
    std::string address;  // the current address of the web view
    std::vector<std::string> scripts;
    std::vector<std::string> navigations; // navigate requests, as asked
    int process_reloads = 0;              // reloads of a page whose process had ended
    bool has_window_event_handler = false;
};

class MemoryBackend final : public Backend {
  public:
    explicit MemoryBackend(Options options);

    // ---- the seam ----
    bool is_main_thread() const override { return m_loop.is_loop_thread(); }
    bool post(std::function<void()> work) override { return m_loop.post(std::move(work)); }
    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> data_dir() override;
    Error restart() override;

    // ---- for tests: driving ----
    // Ends the run as `App::exit` does.
    void exit(int code) { App(shared_from_this()).exit(code); }
    // Waits until run() has delivered the ready event (true) or ended without it (false).
    bool wait_until_ready();
    // Waits until the condition holds: it is checked now and again each time the main thread has
    // done a piece of work. False when it does not hold once the loop has ended or the limit (a
    // guard against a hang, never reached by a passing test) has passed.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Runs the function on the main thread and waits for it; false when the loop has ended.
    bool run_on_main(std::function<void()> work);
    // Waits until everything posted to the main thread before this call has run.
    bool sync() {
        return run_on_main([] {});
    }
    // A load of the address in the window: its page-load handler runs on the main thread. A
    // finished load makes the address the window's current one and its document parsed (committing
    // a new document first unless fire_commit did since the load started); a failed one leaves the
    // page the window showed, as with a real web view.
    Result<> fire_page_load(const std::string& label, PageLoadEvent event, std::string_view address);
    // The document of the address takes the place of the one the window showed, and is parsed
    // later (fire_parsed); the page-load handler hears nothing of either.
    Result<> fire_commit(const std::string& label, std::string_view address);
    Result<> fire_parsed(const std::string& label);
    // The window's page process ends.
    Result<> fire_page_gone(const std::string& label);
    // A navigation of the window's web view to the address, as if the page asked for it: the
    // window's navigation handler decides, and an allowed navigation of the main frame changes the
    // current address (one of a subframe, or of a frame the platform cannot tell, does not). When
    // the handler asks for the frame, it is asked again with `learned_frame`, the frame this
    // platform then stands for having found before anything was sent; without one the navigation
    // is cancelled, as a platform that cannot find it out does. True when it was allowed.
    Result<bool> fire_navigation(const std::string& label, std::string_view address,
                                 Navigation navigation = {},
                                 std::optional<NavigationFrame> learned_frame = std::nullopt);
    Result<> fire_menu_event(const std::string& id);
    Result<> fire_window_event(const std::string& label, WindowEvent event);
    Result<> fire_run_event(RunEvent event);
    // Closes the oldest open folder picker with the answer; its callback runs on a thread of its
    // own, which this call waits for. False when no picker is open.
    bool answer_folder_pick(std::optional<std::string> folder);
    // From now on visibility queries for the window fail (or succeed again).
    void fail_visibility(const std::string& label, bool fail = true);

    // ---- for tests: what happened ----
    std::optional<WindowRecord> window(const std::string& label) const; // the latest with the label
    std::vector<WindowRecord> windows() const;                          // in creation order
    std::optional<MenuBar> menu() const;
    bool has_menu_handler() const;
    std::vector<std::string> journal() const;
    std::vector<std::string> folder_picks() const; // titles of every picker opened
    std::size_t open_folder_picks() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> revealed() const;
    int restarts() const;
    // The line the seam wrote because the set-up hook failed.
    std::optional<std::string> setup_error() const;

  protected:
    int run_impl() override;
    void quit_impl() override;
    void write_error_impl(std::string_view line) override;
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

  private:
    struct Picker {
        std::string title;
        FolderPicked on_picked;
    };
    struct WindowState {
        WindowRecord record;
        WindowEventHandler on_window_event;
        bool committed_since_start = false; // fire_commit came after the last started load
    };
    enum class Stage { built, ready, ended };

    // Callers hold m_lock.
    WindowState* find_open(std::string_view label);
    void note(std::string entry) { m_journal.push_back(std::move(entry)); }
    void set_stage(Stage stage);
    void records_changed();
    void release_handlers();

    const Options m_options;
    EventLoop m_loop;

    mutable std::mutex m_lock;
    std::vector<WindowState> m_windows;
    std::optional<MenuBar> m_menu;
    MenuEventHandler m_menu_handler;
    std::vector<std::string> m_journal;
    std::vector<std::string> m_folder_picks;
    std::deque<Picker> m_open_pickers;
    std::vector<std::string> m_opened_urls;
    std::vector<std::filesystem::path> m_revealed;
    std::set<std::string> m_failing_visibility;
    int m_restarts = 0;
    std::optional<std::string> m_setup_error;

    // Guards the stage and the count of changes that waiting tests watch.
    std::mutex m_watch_lock;
    std::condition_variable m_changed;
    Stage m_stage = Stage::built;
    std::uint64_t m_changes = 0;
};

class Runner final : public platform::Runner {
  public:
    Runner(std::shared_ptr<MemoryBackend> backend, Builder builder)
        : platform::Runner(backend, std::move(builder)), m_backend(std::move(backend)) {}
    const std::shared_ptr<MemoryBackend>& backend() const { return m_backend; }

  private:
    std::shared_ptr<MemoryBackend> m_backend;
};

// Builds the application in memory: plugins and shared state as the builder says; the context is
// kept by nobody, as the testing platform serves no pages.
Result<std::unique_ptr<Runner>> build(Builder builder, Context context, Options options = {});

} // namespace platform::testing
