/*
 * One mutex guards the stage; give_up and end move it on, but only end notifies, so wait_until
 * wakes early for end alone.
 */
#include "shell/supervision/entry_watch.hpp"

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
    // Notified after unlocking, so the waiter need not block on the lock.
    m_changed.notify_all();
}

bool EntryWatch::wait_until(os::TimePoint deadline, os::Clock& clock) {
    std::unique_lock lock(m_lock);
    return clock.wait_until(lock, m_changed, deadline, [this] { return m_stage != Stage::waiting; });
}

} // namespace roza_mirok
