#include "shell/supervision/entry_page.hpp"

#include "shell/helper.hpp"
#include "shell/supervision/helper_start.hpp"

namespace roza_mirok {

EntryWatch::Stage EntryWatch::stage() {
    std::lock_guard lock(m_lock);
    return m_stage;
}

bool EntryWatch::give_up() {
    std::lock_guard lock(m_lock);
    if (m_stage != Stage::waiting)
        return false;
    m_stage = Stage::giving_up;
    return true;
}

void EntryWatch::end() {
    {
        std::lock_guard lock(m_lock);
        m_stage = Stage::ended;
    }
    m_changed.notify_all();
}

bool EntryWatch::wait_until(os::TimePoint deadline, os::Clock& clock) {
    std::unique_lock lock(m_lock);
    return clock.wait_until(lock, m_changed, deadline, [this] { return m_stage != Stage::waiting; });
}

void watch_entry_page(const platform::App& app, os::TimePoint deadline, os::Clock& clock) {
    if (app.state<Helper>().entry.wait_until(deadline, clock))
        return;
    // The main thread decides, where page loads are reported: a helper page that finished loading
    // before it looks has revealed the main window, and nothing more happens.
    (void)app.post([app] { give_up_on_entry_page(app); });
}

void give_up_on_entry_page(const platform::App& app) {
    auto& watch = app.state<Helper>().entry;
    if (watch.stage() != EntryWatch::Stage::waiting)
        return;
    auto main = app.window("main");
    if (!main)
        return show_failure_page(app, helper_page_did_not_load); // closes the splash all the same
    // A failed query counts as visible, as for the reveal itself.
    auto visible = main->is_visible();
    if (!visible || *visible) {
        watch.end();
        return;
    }
    watch.give_up();
    // The entry page may still be loading, and may never finish: a script would wait for that
    // load. Once the embedded page has loaded in its place, the page-load hook shows the message
    // there.
    (void)main->navigate(std::string(platform::asset_scheme) + "://localhost/index.html");
}

} // namespace roza_mirok
