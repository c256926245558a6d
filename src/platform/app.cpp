// The seam's rules, written once for every backend: argument checks, error texts, the thread rule
// of each operation, which document of a window each script reaches, and the run of the application.
#include "platform/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

namespace platform {

// Writes the message as one line to stderr and flushes it so the line survives the abort, which
// never returns.
void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

namespace {

std::unexpected<Error> no_window(std::string_view label) {
    return fail("no window labelled \"" + std::string(label) + "\"");
}

std::unexpected<Error> loop_ended() {
    return fail("the event loop has ended");
}

// Runs the query on the main thread: at once there; from another thread it is posted and this
// thread waits for the answer.
template <typename T> Result<T> ask_main(Backend& backend, std::function<Result<T>()> query) {
    // On the main thread the query runs inline, because that thread is the one that runs posted
    // work, so waiting there for posted work would never end.
    if (backend.is_main_thread())
        return query();
    // The promise is held by a shared_ptr because std::function needs a copyable callable, and a
    // std::promise can only be moved.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answer = promise->get_future();
    // The posted work must hold the only reference to the promise: when the loop ends before it
    // runs, dropping the work breaks the promise and so wakes this thread. A copy kept here would
    // keep the promise alive and leave this thread waiting for ever.
    if (!backend.post(
            [promise = std::move(promise), query = std::move(query)] { promise->set_value(query()); }))
        return loop_ended();
    // If the posted work is dropped without running, its broken promise makes get throw
    // future_error, which is turned into an ordinary failure.
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail("the event loop ended before it answered");
    }
}

// Runs the action on the main thread: at once there, else posted and not waited for.
Result<> act_main(Backend& backend, std::function<void()> action) {
    // Unlike ask_main, the caller gets no result of the action, only whether it could be posted.
    if (backend.is_main_thread()) {
        action();
        return {};
    }
    if (!backend.post(std::move(action)))
        return loop_ended();
    return {};
}

// Posts the action even on the main thread.
Result<> queue_main(Backend& backend, std::function<void()> action) {
    // Posting every time keeps the action behind work that is already queued, even when the call
    // comes from the main thread.
    if (!backend.post(std::move(action)))
        return loop_ended();
    return {};
}

} // namespace

// ---- the backend's part of the seam ------------------------------------------------------------

bool Backend::has_window(std::string_view label) const {
    // m_pages is read from any thread, so each access takes m_pages_lock.
    std::lock_guard lock(m_pages_lock);
    return m_pages.contains(std::string(label));
}

bool Backend::has_plugin(Plugin plugin) const {
    return std::ranges::find(m_plugins, plugin) != m_plugins.end();
}

// Called when a window begins a new document. An unknown label is ignored; otherwise the page's
// record is reset and it enters the parsing stage.
void Backend::page_committed(const std::string& label) {
    std::lock_guard lock(m_pages_lock);
    auto it = m_pages.find(label);
    if (it == m_pages.end())
        return;
    WindowPage& page = it->second;
    // Scripts asked before the first document are for that one; any others were for the document
    // that has just been replaced.
    if (page.document != WindowPage::Document::none)
        page.waiting.clear();
    // given lists the noted scripts per document, so a fresh document may receive them again.
    page.given.clear();
    page.document = WindowPage::Document::parsing;
}

void Backend::page_parsed(const std::string& label) {
    // The waiting scripts are taken out under the lock but evaluated after it is released, so
    // eval_impl never runs while m_pages_lock is held.
    std::vector<WindowPage::Script> waiting;
    {
        std::lock_guard lock(m_pages_lock);
        auto it = m_pages.find(label);
        // A parse report for a page whose process has ended is ignored until a new commit moves it
        // back to parsing.
        if (it == m_pages.end() || it->second.document == WindowPage::Document::gone)
            return;
        WindowPage& page = it->second;
        page.document = WindowPage::Document::parsed;
        waiting.swap(page.waiting);
        // Noted and once-per-document scripts are recorded as given to this document, so a later
        // once-per-document copy of the same text is skipped.
        for (const auto& script : waiting)
            if (script.kind == WindowPage::Kind::noted || script.kind == WindowPage::Kind::once_per_document)
                page.given.push_back(script.text);
    }
    for (const auto& script : waiting)
        eval_impl(label, script.text);
}

// The page's process has ended. Nothing waits and nothing counts as given until a reload commits a
// new document.
void Backend::page_gone(const std::string& label) {
    std::lock_guard lock(m_pages_lock);
    auto it = m_pages.find(label);
    if (it == m_pages.end())
        return;
    it->second.document = WindowPage::Document::gone;
    it->second.waiting.clear();
    it->second.given.clear();
}

// Removing the entry makes later has_window checks fail, so queued work for this label does
// nothing.
void Backend::window_gone(const std::string& label) {
    std::lock_guard lock(m_pages_lock);
    m_pages.erase(label);
}

void Backend::deliver(const std::string& label, WindowPage::Script script) {
    using Document = WindowPage::Document;
    using Kind = WindowPage::Kind;
    // The action is chosen under the lock and carried out after it, so eval_impl and reload_impl
    // run without m_pages_lock.
    enum class Then { nothing, run, reload_page } then = Then::nothing;
    {
        std::lock_guard lock(m_pages_lock);
        auto it = m_pages.find(label);
        if (it == m_pages.end())
            return;
        WindowPage& page = it->second;
        const bool once = script.kind == Kind::once_per_document;
        const bool noted = once || script.kind == Kind::noted;
        // A text counts as already had when this document has received it, or when a noted or
        // once-per-document copy of it is queued; plain parsed copies do not count.
        auto already_had = [&] {
            return std::ranges::find(page.given, script.text) != page.given.end() ||
                   std::ranges::any_of(page.waiting, [&](const WindowPage::Script& w) {
                       return (w.kind == Kind::noted || w.kind == Kind::once_per_document) &&
                              w.text == script.text;
                   });
        };
        // For example, a once-per-document script sent twice before parsing is queued only once.
        // After the parse it is in given, so a third send is dropped.
        switch (page.document) {
        case Document::gone:
            // The page that was meant has ended with its process; only a reload brings one back.
            if (script.kind == Kind::reload)
                then = Then::reload_page;
            break;
        case Document::parsing:
            // A reload during parsing runs at once instead of waiting for a document it would
            // replace.
            if (script.kind == Kind::reload) {
                then = Then::run;
                break;
            }
            [[fallthrough]];
        case Document::none:
            // Scripts wait here for page_parsed. A once-per-document script is queued only when no
            // copy of it is already there.
            if (!once || !already_had())
                page.waiting.push_back(std::move(script));
            return;
        case Document::parsed:
            if (once && already_had())
                return;
            // noted holds for both the noted and once-per-document kinds.
            if (noted)
                page.given.push_back(script.text);
            then = Then::run;
            break;
        }
    }
    if (then == Then::run)
        eval_impl(label, script.text);
    else if (then == Then::reload_page)
        reload_impl(label);
}

// ---- the run -----------------------------------------------------------------------------------

Runner::Runner(std::shared_ptr<Backend> backend, Builder builder) : m_backend(std::move(backend)) {
    // Plugins and state registrations are applied when the runner is built, and the setup hook is
    // kept for loop_ready.
    m_backend->m_plugins = std::move(builder.plugins);
    for (auto& registration : builder.state)
        registration(*m_backend);
    m_backend->m_setup = std::move(builder.setup);
}

int Runner::run(RunEventHandler on_run_event) {
    return m_backend->run(std::move(on_run_event));
}

int Backend::run(RunEventHandler on_run_event) {
    m_on_run_event = std::move(on_run_event);
    const int status = run_impl();
    // The hook and the handler hold copies of the application handle, and so of this backend: once
    // the run is over nothing may keep it alive but its users.
    m_setup = nullptr;
    m_on_run_event = nullptr;
    // A failed setup gives 1, then a nonzero loop status wins, then the first requested exit code,
    // else 0. Example: exit(3) and then exit(5) with loop status 0 returns 3.
    if (m_run_stage == RunStage::failed)
        return 1;
    if (status != 0)
        return status;
    std::lock_guard lock(m_exit_lock);
    return m_exit_code.value_or(0);
}

void Backend::loop_ready() {
    // Acts only once, on the first ready report while the stage is still built.
    if (m_run_stage != RunStage::built)
        return;
    // A default Result is success, so a missing hook counts as a successful setup; an exception
    // from the hook becomes a failure with its text.
    Result<> done;
    if (m_setup) {
        App app(shared_from_this());
        try {
            done = m_setup(app);
        } catch (const std::exception& e) {
            done = fail(e.what());
        }
    }
    if (!done) {
        // A failed setup ends the loop, and the ready event is never sent.
        m_run_stage = RunStage::failed;
        write_error_impl("Failed to setup app: error encountered during setup hook: " + done.error().message);
        quit_impl();
        return;
    }
    m_run_stage = RunStage::running;
    if (m_on_run_event) {
        App app(shared_from_this());
        m_on_run_event(app, RunEvent{RunEvent::Kind::ready, {}});
    }
}

void Backend::loop_ended() {
    // Only a run that got past setup reports its exit, and the stage change makes sure it does so
    // once.
    if (m_run_stage != RunStage::running)
        return;
    m_run_stage = RunStage::ended;
    if (m_on_run_event) {
        App app(shared_from_this());
        m_on_run_event(app, RunEvent{RunEvent::Kind::exit, {}});
    }
}

void Backend::deliver_run_event(const RunEvent& event) {
    // Events that arrive before setup has finished or after the run has ended are dropped.
    if (!running() || !m_on_run_event)
        return;
    App app(shared_from_this());
    m_on_run_event(app, event);
}

void Backend::request_exit(int code) {
    std::lock_guard lock(m_exit_lock);
    // Only the first request counts; later codes are ignored.
    if (!m_exit_code)
        m_exit_code = code;
}

void Backend::write_error_impl(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

void App::exit(int code) const {
    // The code is recorded at once, and the quit runs inline on the main thread or is posted from
    // any other.
    m_backend->request_exit(code);
    (void)act_main(*m_backend, [backend = m_backend.get()] { backend->quit_impl(); });
}

// ---- windows -----------------------------------------------------------------------------------

Result<> Window::show() {
    // Checked here so the caller learns of an unknown label, and checked again in the action
    // because the window may close before it runs.
    if (!m_backend->has_window(m_label))
        return no_window(m_label);
    return act_main(*m_backend, [backend = m_backend.get(), label = m_label] {
        if (backend->has_window(label))
            backend->show_impl(label);
    });
}

Result<> Window::focus() {
    if (!m_backend->has_window(m_label))
        return no_window(m_label);
    return act_main(*m_backend, [backend = m_backend.get(), label = m_label] {
        if (backend->has_window(label))
            backend->focus_impl(label);
    });
}

Result<> Window::close() {
    if (!m_backend->has_window(m_label))
        return no_window(m_label);
    // Unlike show and focus, close is always posted, so it runs after work already queued, even on
    // the main thread.
    return queue_main(*m_backend, [backend = m_backend.get(), label = m_label] {
        if (backend->has_window(label))
            backend->close_impl(label);
    });
}

Result<bool> Window::is_visible() {
    // The label is checked on the main thread, together with the query, so the answer reflects the
    // window's state at that moment.
    return ask_main<bool>(*m_backend, [backend = m_backend.get(), label = m_label]() -> Result<bool> {
        if (!backend->has_window(label))
            return no_window(label);
        return backend->is_visible_impl(label);
    });
}

Result<std::string> Window::url() {
    return ask_main<std::string>(*m_backend,
                                 [backend = m_backend.get(), label = m_label]() -> Result<std::string> {
                                     if (!backend->has_window(label))
                                         return no_window(label);
                                     return backend->url_impl(label);
                                 });
}

Result<> Window::eval(std::string script, Delivery delivery) {
    if (!m_backend->has_window(m_label))
        return no_window(m_label);
    using Kind = Backend::WindowPage::Kind;
    // Maps the public mode to the stored kind; any other mode, such as parsed, becomes
    // Kind::parsed.
    const Kind kind = delivery == Delivery::once_per_document ? Kind::once_per_document
                      : delivery == Delivery::noted           ? Kind::noted
                                                              : Kind::parsed;
    Backend::WindowPage::Script held{std::move(script), kind};
    return queue_main(*m_backend,
                      [backend = m_backend.get(), label = m_label, held = std::move(held)]() mutable {
                          // deliver looks up the label itself and drops the script when the window
                          // is gone.
                          backend->deliver(label, std::move(held));
                      });
}

Result<> Window::reload(std::string script) {
    if (!m_backend->has_window(m_label))
        return no_window(m_label);
    Backend::WindowPage::Script held{std::move(script), Backend::WindowPage::Kind::reload};
    return queue_main(*m_backend,
                      [backend = m_backend.get(), label = m_label, held = std::move(held)]() mutable {
                          backend->deliver(label, std::move(held));
                      });
}

Result<> Window::navigate(std::string address) {
    if (!m_backend->has_window(m_label))
        return no_window(m_label);
    return queue_main(*m_backend, [backend = m_backend.get(), label = m_label, address = std::move(address)] {
        if (backend->has_window(label))
            backend->navigate_impl(label, address);
    });
}

// No result is returned: an unknown label, or a window closed before the action runs, simply drops
// the handler.
void Window::on_window_event(WindowEventHandler handler) {
    (void)queue_main(*m_backend,
                     [backend = m_backend.get(), label = m_label, handler = std::move(handler)]() mutable {
                         if (backend->has_window(label))
                             backend->on_window_event_impl(label, std::move(handler));
                     });
}

// ---- the application ---------------------------------------------------------------------------

std::optional<Window> App::window(std::string_view label) const {
    // The label is only checked now; the Window may outlive its window, and its methods then
    // report that no window exists.
    if (!m_backend->has_window(label))
        return std::nullopt;
    return Window(m_backend, std::string(label));
}

Result<Window> App::create_window(WindowSettings settings) const {
    // Copied before settings is moved into create_window_impl.
    std::string label = settings.label;
    // settings is captured by reference. This works because ask_main either runs the query inline
    // or waits for its answer, and work dropped unrun never touches settings.
    auto created = ask_main<void>(*m_backend, [backend = m_backend.get(), &settings]() -> Result<> {
        if (settings.label.empty())
            return fail("a window needs a label");
        if (settings.inner_size.width <= 0 || settings.inner_size.height <= 0)
            return fail("a window needs a positive size");
        std::string label = settings.label;
        {
            std::lock_guard lock(backend->m_pages_lock);
            // The label is taken before the backend builds the window, so that the window's first
            // reports (its page begins to load) find it.
            if (!backend->m_pages.try_emplace(label).second)
                return fail("a window labelled \"" + label + "\" already exists");
        }
        auto done = backend->create_window_impl(std::move(settings));
        // A failed build releases the reserved label, so the same label can be tried again.
        if (!done)
            backend->window_gone(label);
        return done;
    });
    if (!created)
        return std::unexpected(created.error());
    return Window(m_backend, std::move(label));
}

Result<> App::set_menu(MenuBar menu) const {
    return ask_main<void>(*m_backend, [backend = m_backend.get(), menu = std::move(menu)]() mutable {
        return backend->set_menu_impl(std::move(menu));
    });
}

void App::on_menu_event(MenuEventHandler handler) const {
    (void)act_main(*m_backend, [backend = m_backend.get(), handler = std::move(handler)]() mutable {
        backend->on_menu_event_impl(std::move(handler));
    });
}

Result<> App::pick_folder(std::string title, FolderPicked on_picked) const {
    if (!m_backend->has_plugin(Plugin::dialog))
        return fail("the dialog plugin is not part of this application");
    // On the main thread the picker's own result is returned. From another thread it is posted,
    // and only a failure to post reaches the caller.
    if (m_backend->is_main_thread())
        return m_backend->pick_folder_impl(std::move(title), std::move(on_picked));
    return queue_main(*m_backend, [backend = m_backend.get(), title = std::move(title),
                                   on_picked = std::move(on_picked)]() mutable {
        (void)backend->pick_folder_impl(std::move(title), std::move(on_picked));
    });
}

Result<> App::open_url(const std::string& address) const {
    // Same split as pick_folder: the direct result on the main thread, and only the posting
    // outcome from other threads.
    if (m_backend->is_main_thread())
        return m_backend->open_url_impl(address);
    return queue_main(*m_backend,
                      [backend = m_backend.get(), address] { (void)backend->open_url_impl(address); });
}

Result<> App::reveal(const std::filesystem::path& folder) const {
    if (m_backend->is_main_thread())
        return m_backend->reveal_impl(folder);
    return queue_main(*m_backend,
                      [backend = m_backend.get(), folder] { (void)backend->reveal_impl(folder); });
}

} // namespace platform
