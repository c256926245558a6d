/*
 * Implements the testing backend without real windows: every platform request is written into
 * records guarded by m_lock, which tests read back as copies. The fire_ methods play the
 * platform's side, running each event on the EventLoop thread through call() and reporting the
 * loop-has-ended error when the loop refused or dropped it. A second lock, m_watch_lock, guards
 * the stage and a change counter that the loop bumps after every work item, and that
 * wait_until_ready and wait_until sleep on.
 */
#include "platform/testing/testing.hpp"

#include <chrono>

namespace platform::testing {

namespace {

Error no_window(std::string_view label) {
    return Error{"no window labelled \"" + std::string(label) + "\""};
}

Error loop_has_ended() {
    return Error{"the event loop has ended"};
}

// Long enough for any healthy test, short enough that a broken one fails instead of hanging.
constexpr auto stage_wait_limit = std::chrono::seconds(30);

} // namespace

MemoryBackend::MemoryBackend(Options options) : m_options(std::move(options)) {
    // Whatever the main thread did may be what a waiting test looks for.
    m_loop.after_each([this] { records_changed(); });
}

// A counter rather than a flag lets wait_until tell whether anything changed while its condition
// was being checked.
void MemoryBackend::records_changed() {
    {
        std::lock_guard lock(m_watch_lock);
        ++m_changes;
    }
    m_changed.notify_all();
}

// Searches newest first and skips closed records, so when a label is closed and created again the
// later window is found; nullptr when no open window has the label.
MemoryBackend::WindowState* MemoryBackend::find_open(std::string_view label) {
    for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
        if (it->record.open && it->record.settings.label == label)
            return &*it;
    return nullptr;
}

// ---- windows ---------------------------------------------------------------------------------

Result<> MemoryBackend::create_window_impl(WindowSettings settings) {
    // Copied because settings is moved into the record below, while the page notifications must
    // run after m_lock is released.
    const std::string label = settings.label;
    {
        std::lock_guard lock(m_lock);
        if (m_options.failing_window == settings.label)
            return fail("could not create the window \"" + settings.label + "\"");
        note("create_window " + settings.label);
        WindowState state;
        state.record.address = std::string(asset_scheme) + "://localhost/" + settings.page;
        state.record.visible = settings.visible;
        state.record.settings = std::move(settings);
        m_windows.push_back(std::move(state));
    }
    // The window shows its page, parsed, from the start.
    page_committed(label);
    page_parsed(label);
    return {};
}

void MemoryBackend::show_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    // Unknown or closed labels are ignored; shows counts every call, even on a window that is
    // already visible.
    if (auto* w = find_open(label)) {
        w->record.visible = true;
        ++w->record.shows;
        note("show " + label);
    }
}

void MemoryBackend::focus_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    auto* w = find_open(label);
    if (!w)
        return;
    // Closed records lose focus too, so after this call only this window is focused.
    for (auto& other : m_windows)
        other.record.focused = false;
    w->record.focused = true;
    ++w->record.focuses;
    note("focus " + label);
}

void MemoryBackend::close_impl(const std::string& label) {
    {
        std::lock_guard lock(m_lock);
        auto* w = find_open(label);
        if (!w)
            return;
        // The record stays in m_windows for tests to inspect; only its flags and event handler are
        // cleared, and window_gone runs after the lock is released.
        w->record.open = false;
        w->record.visible = false;
        w->record.focused = false;
        w->on_window_event = nullptr;
        note("close " + label);
    }
    window_gone(label);
}

Result<bool> MemoryBackend::is_visible_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    // Labels put in the failing set by fail_visibility get an error before the window is looked
    // up.
    if (m_failing_visibility.contains(label))
        return fail("the visibility of \"" + label + "\" could not be read");
    return find_open(label)->record.visible;
}

Result<std::string> MemoryBackend::url_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    return find_open(label)->record.address;
}

void MemoryBackend::eval_impl(const std::string& label, const std::string& script) {
    std::lock_guard lock(m_lock);
    if (auto* w = find_open(label))
        w->record.scripts.push_back(script);
}

void MemoryBackend::reload_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    if (auto* w = find_open(label)) {
        ++w->record.process_reloads;
        note("reload " + label);
    }
}

void MemoryBackend::navigate_impl(const std::string& label, const std::string& address) {
    // Copied under m_lock and called without it, so the handler may call back into the backend,
    // which takes the same non-recursive mutex.
    NavigationHandler handler;
    {
        std::lock_guard lock(m_lock);
        auto* w = find_open(label);
        if (!w)
            return;
        w->record.navigations.push_back(address);
        handler = w->record.settings.on_navigation;
    }
    // A real web view asks the navigation handler for loads the program starts too.
    auto target = url::parse(address);
    if (!target)
        return;
    // With no handler the navigation goes ahead; any decision but allow leaves the address
    // unchanged.
    if (handler && handler(*target, Navigation{}) != NavigationDecision::allow)
        return;
    // Looked up again because the handler may have closed the window meanwhile.
    std::lock_guard lock(m_lock);
    if (auto* w = find_open(label))
        w->record.address = target->href();
}

void MemoryBackend::on_window_event_impl(const std::string& label, WindowEventHandler handler) {
    std::lock_guard lock(m_lock);
    if (auto* w = find_open(label)) {
        w->on_window_event = std::move(handler);
        w->record.has_window_event_handler = true;
        note("on_window_event " + label);
    }
}

// ---- menu, dialogs, system -------------------------------------------------------------------

Result<> MemoryBackend::set_menu_impl(MenuBar menu) {
    std::lock_guard lock(m_lock);
    m_menu = std::move(menu);
    note("set_menu");
    return {};
}

void MemoryBackend::on_menu_event_impl(MenuEventHandler handler) {
    std::lock_guard lock(m_lock);
    m_menu_handler = std::move(handler);
    note("on_menu_event");
}

Result<> MemoryBackend::pick_folder_impl(std::string title, FolderPicked on_picked) {
    std::lock_guard lock(m_lock);
    note("pick_folder " + title);
    m_folder_picks.push_back(title);
    // Kept twice: folder_picks keeps every title, while the open picker stays only until
    // answer_folder_pick or release_handlers takes it.
    m_open_pickers.push_back(Picker{std::move(title), std::move(on_picked)});
    return {};
}

Result<> MemoryBackend::open_url_impl(const std::string& address) {
    std::lock_guard lock(m_lock);
    m_opened_urls.push_back(address);
    note("open_url " + address);
    return {};
}

Result<> MemoryBackend::reveal_impl(const std::filesystem::path& folder) {
    std::lock_guard lock(m_lock);
    m_revealed.push_back(folder);
    note("reveal " + folder.string());
    return {};
}

Result<std::filesystem::path> MemoryBackend::resource_dir() {
    if (!m_options.resource_dir)
        return fail("no resource folder");
    return *m_options.resource_dir;
}

Result<std::filesystem::path> MemoryBackend::data_dir() {
    if (!m_options.data_dir)
        return fail("no data folder");
    return *m_options.data_dir;
}

Error MemoryBackend::restart() {
    std::lock_guard lock(m_lock);
    ++m_restarts;
    note("restart");
    return Error{"the testing platform cannot restart"};
}

// ---- running ---------------------------------------------------------------------------------

void MemoryBackend::set_stage(Stage stage) {
    {
        // A stage change also counts as a change, so wait_until callers wake up and notice an
        // ended stage.
        std::lock_guard lock(m_watch_lock);
        m_stage = stage;
        ++m_changes;
    }
    m_changed.notify_all();
}

int MemoryBackend::run_impl() {
    // Bound before loop_ready so a call() made from this thread during start-up runs at once
    // instead of queueing work and waiting for a loop that has not started.
    m_loop.bind_to_current_thread();
    loop_ready();
    // Otherwise the stage stays built until ended below, and wait_until_ready then returns false.
    if (running())
        set_stage(Stage::ready);
    m_loop.run();
    // Ended before loop_ended and release_handlers, so from here every fire_ method gets the
    // loop-has-ended error and test threads waiting in call() are released.
    m_loop.end();
    loop_ended();
    release_handlers();
    set_stage(Stage::ended);
    return 0;
}

void MemoryBackend::quit_impl() {
    // Work still queued is dropped later by the end() call in run_impl.
    m_loop.stop();
}

void MemoryBackend::write_error_impl(std::string_view line) {
    if (m_options.standard_error)
        m_options.standard_error(line);
    else
        Backend::write_error_impl(line);
    // Each line replaces m_setup_error, so setup_error reports only the latest one.
    std::lock_guard lock(m_lock);
    m_setup_error = std::string(line);
}

void MemoryBackend::release_handlers() {
    // Handlers own copies of the application handle, and so of this backend: dropping them once
    // the loop is over lets the backend go when the test lets go of it.
    std::deque<Picker> pickers;
    MenuEventHandler menu_handler;
    std::vector<WindowEventHandler> window_handlers;
    std::vector<WindowSettings> settings;
    {
        // Moved into locals under m_lock and destroyed as the function returns, after the lock is
        // released, so no handler destructor runs while m_lock is held. Only the two handlers
        // leave each window's settings.
        std::lock_guard lock(m_lock);
        pickers.swap(m_open_pickers);
        menu_handler.swap(m_menu_handler);
        for (auto& w : m_windows) {
            window_handlers.push_back(std::move(w.on_window_event));
            w.on_window_event = nullptr;
            WindowSettings handlers;
            handlers.on_navigation.swap(w.record.settings.on_navigation);
            handlers.on_page_load.swap(w.record.settings.on_page_load);
            settings.push_back(std::move(handlers));
        }
    }
}

// True only once run_impl marked the stage ready; an ended stage or the time limit running out
// gives false.
bool MemoryBackend::wait_until_ready() {
    std::unique_lock lock(m_watch_lock);
    m_changed.wait_for(lock, stage_wait_limit, [this] { return m_stage != Stage::built; });
    return m_stage == Stage::ready;
}

bool MemoryBackend::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_watch_lock);
    for (;;) {
        // Read before the condition runs, so a change made while it runs shows up as a counter
        // mismatch instead of being slept through.
        const auto seen = m_changes;
        const bool ended = m_stage == Stage::ended;
        // The condition reads the records under their own lock; this one is not held meanwhile.
        lock.unlock();
        if (condition())
            return true;
        // Once ended, the loop no longer reports changes, so waiting could only time out.
        if (ended)
            return false;
        lock.lock();
        // False means the limit passed with no change. With a 100 ms limit and nothing changing,
        // that is one check, one 100 ms wait and a final check.
        if (!m_changed.wait_until(lock, give_up, [&] { return m_changes != seen; }))
            break;
    }
    lock.unlock();
    return condition();
}

bool MemoryBackend::run_on_main(std::function<void()> work) {
    // False when the loop ended before the work could run; on the loop thread it runs at once.
    return m_loop.call(std::move(work));
}

// ---- driving ---------------------------------------------------------------------------------

Result<> MemoryBackend::fire_page_load(const std::string& label, PageLoadEvent event,
                                       std::string_view address) {
    // Parsed on the calling thread, so a malformed address fails even after the loop has ended.
    auto page = url::parse(address);
    if (!page)
        return fail("not an address: " + page.error().message);
    // Capturing by reference works because call() waits until the lambda has run or been dropped.
    auto answer = m_loop.call([&]() -> Result<> {
        PageLoadHandler handler;
        bool commit = false;
        {
            std::lock_guard lock(m_lock);
            auto* w = find_open(label);
            if (!w)
                return std::unexpected(no_window(label));
            // Every page-load event clears committed_since_start and fire_commit sets it. For
            // started, fire_commit, finished, the finished event finds it set and sends no second
            // page_committed; a finished event with no commit before it sends page_committed
            // itself.
            if (event == PageLoadEvent::finished) {
                w->record.address = page->href();
                commit = !w->committed_since_start;
            }
            w->committed_since_start = false;
            handler = w->record.settings.on_page_load;
        }
        if (commit)
            page_committed(label);
        if (event != PageLoadEvent::started)
            page_parsed(label);
        if (handler) {
            // shared_from_this needs the backend to be owned by a shared_ptr, which build
            // provides.
            Window window(shared_from_this(), label);
            handler(window, event, *page);
        }
        return {};
    });
    // An empty answer means the loop refused or dropped the work.
    return answer ? *answer : std::unexpected(loop_has_ended());
}

Result<> MemoryBackend::fire_commit(const std::string& label, std::string_view address) {
    auto page = url::parse(address);
    if (!page)
        return fail("not an address: " + page.error().message);
    auto answer = m_loop.call([&]() -> Result<> {
        {
            std::lock_guard lock(m_lock);
            auto* w = find_open(label);
            if (!w)
                return std::unexpected(no_window(label));
            w->record.address = page->href();
            // Keeps the next finished page load from reporting this commit again.
            w->committed_since_start = true;
        }
        page_committed(label);
        return {};
    });
    return answer ? *answer : std::unexpected(loop_has_ended());
}

Result<> MemoryBackend::fire_parsed(const std::string& label) {
    auto answer = m_loop.call([&]() -> Result<> {
        if (!has_window(label))
            return std::unexpected(no_window(label));
        page_parsed(label);
        return {};
    });
    return answer ? *answer : std::unexpected(loop_has_ended());
}

Result<> MemoryBackend::fire_page_gone(const std::string& label) {
    auto answer = m_loop.call([&]() -> Result<> {
        if (!has_window(label))
            return std::unexpected(no_window(label));
        page_gone(label);
        return {};
    });
    return answer ? *answer : std::unexpected(loop_has_ended());
}

Result<bool> MemoryBackend::fire_navigation(const std::string& label, std::string_view address,
                                            Navigation navigation,
                                            std::optional<NavigationFrame> learned_frame) {
    auto target = url::parse(address);
    if (!target)
        return fail("not an address: " + target.error().message);
    auto answer = m_loop.call([&]() -> Result<bool> {
        NavigationHandler handler;
        {
            std::lock_guard lock(m_lock);
            auto* w = find_open(label);
            if (!w)
                return std::unexpected(no_window(label));
            handler = w->record.settings.on_navigation;
        }
        // Without a handler every navigation is allowed.
        if (!handler)
            return true;
        const NavigationDecision decision = handler(*target, navigation);
        // ask_with_frame always answers false. If the frame was unknown and a known one was
        // learned, the handler is asked again with that frame and its second answer is ignored.
        if (decision == NavigationDecision::ask_with_frame) {
            if (navigation.frame == NavigationFrame::unknown && learned_frame &&
                *learned_frame != NavigationFrame::unknown) {
                Navigation known = navigation;
                known.frame = *learned_frame;
                (void)handler(*target, known);
            }
            return false;
        }
        const bool allowed = decision == NavigationDecision::allow;
        // Only an allowed main-frame navigation moves the address; other frames, unknown included,
        // leave it alone.
        if (allowed && navigation.frame == NavigationFrame::main) {
            std::lock_guard lock(m_lock);
            if (auto* w = find_open(label))
                w->record.address = target->href();
        }
        return allowed;
    });
    return answer ? *answer : std::unexpected(loop_has_ended());
}

Result<> MemoryBackend::fire_menu_event(const std::string& id) {
    // For a function without result, call() answers a bool: true once it ran, false if the loop
    // ended first.
    bool ran = m_loop.call([&] {
        MenuEventHandler handler;
        {
            std::lock_guard lock(m_lock);
            handler = m_menu_handler;
        }
        if (handler) {
            App app(shared_from_this());
            handler(app, id);
        }
    });
    return ran ? Result<>() : std::unexpected(loop_has_ended());
}

Result<> MemoryBackend::fire_window_event(const std::string& label, WindowEvent event) {
    auto answer = m_loop.call([&]() -> Result<> {
        WindowEventHandler handler;
        {
            std::lock_guard lock(m_lock);
            auto* w = find_open(label);
            if (!w)
                return std::unexpected(no_window(label));
            handler = w->on_window_event;
        }
        if (handler)
            handler(event);
        return {};
    });
    return answer ? *answer : std::unexpected(loop_has_ended());
}

Result<> MemoryBackend::fire_run_event(RunEvent event) {
    bool ran = m_loop.call([&] { deliver_run_event(event); });
    return ran ? Result<>() : std::unexpected(loop_has_ended());
}

bool MemoryBackend::answer_folder_pick(std::optional<std::string> folder) {
    Picker picker;
    {
        std::lock_guard lock(m_lock);
        // Pickers are answered oldest first; false when none is waiting.
        if (m_open_pickers.empty())
            return false;
        picker = std::move(m_open_pickers.front());
        m_open_pickers.pop_front();
    }
    // The callback runs on a thread of its own, neither the test's nor the main one, and is joined
    // before returning, which keeps the by-reference captures valid.
    std::thread dialog([&] {
        if (picker.on_picked)
            picker.on_picked(std::move(folder));
    });
    dialog.join();
    return true;
}

void MemoryBackend::fail_visibility(const std::string& label, bool fail) {
    std::lock_guard lock(m_lock);
    if (fail)
        m_failing_visibility.insert(label);
    else
        m_failing_visibility.erase(label);
}

// ---- records ---------------------------------------------------------------------------------

std::optional<WindowRecord> MemoryBackend::window(const std::string& label) const {
    std::lock_guard lock(m_lock);
    // Unlike find_open, closed windows count too, newest record first, so a test can inspect a
    // window after it closed.
    for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
        if (it->record.settings.label == label)
            return it->record;
    return std::nullopt;
}

std::vector<WindowRecord> MemoryBackend::windows() const {
    std::lock_guard lock(m_lock);
    std::vector<WindowRecord> all;
    for (const auto& w : m_windows)
        all.push_back(w.record);
    return all;
}

std::optional<MenuBar> MemoryBackend::menu() const {
    std::lock_guard lock(m_lock);
    return m_menu;
}

bool MemoryBackend::has_menu_handler() const {
    std::lock_guard lock(m_lock);
    return static_cast<bool>(m_menu_handler);
}

std::vector<std::string> MemoryBackend::journal() const {
    std::lock_guard lock(m_lock);
    return m_journal;
}

std::vector<std::string> MemoryBackend::folder_picks() const {
    std::lock_guard lock(m_lock);
    return m_folder_picks;
}

std::size_t MemoryBackend::open_folder_picks() const {
    std::lock_guard lock(m_lock);
    return m_open_pickers.size();
}

std::vector<std::string> MemoryBackend::opened_urls() const {
    std::lock_guard lock(m_lock);
    return m_opened_urls;
}

std::vector<std::filesystem::path> MemoryBackend::revealed() const {
    std::lock_guard lock(m_lock);
    return m_revealed;
}

int MemoryBackend::restarts() const {
    std::lock_guard lock(m_lock);
    return m_restarts;
}

std::optional<std::string> MemoryBackend::setup_error() const {
    std::lock_guard lock(m_lock);
    return m_setup_error;
}

// ---- building --------------------------------------------------------------------------------

Result<std::unique_ptr<Runner>> build(Builder builder, Context context, Options options) {
    (void)context;
    // A build_error fails the build before any backend exists; the context is not used.
    if (options.build_error)
        return fail(*options.build_error);
    auto backend = std::make_shared<MemoryBackend>(std::move(options));
    return std::make_unique<Runner>(std::move(backend), std::move(builder));
}

} // namespace platform::testing
