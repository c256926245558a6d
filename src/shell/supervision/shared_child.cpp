/*
 * Holds at most one child behind a mutex that each member holds throughout, for the spawning
 * thread and the exit event alike.
 */
#include "shell/supervision/shared_child.hpp"

#include "os/process.hpp"

namespace roza_mirok {

bool SharedChild::put(os::Child child) {
    std::lock_guard lock(m_lock);
    if (m_closed)
        return false; // `child` is ended as it goes out of scope
    m_child = std::move(child);
    return true;
}

std::optional<os::Child> SharedChild::take() {
    std::lock_guard lock(m_lock);
    return std::exchange(m_child, std::nullopt);
}

std::optional<os::Child> SharedChild::close() {
    std::lock_guard lock(m_lock);
    m_closed = true;
    return std::exchange(m_child, std::nullopt);
}

bool SharedChild::empty() {
    std::lock_guard lock(m_lock);
    return !m_child;
}

std::optional<bool> SharedChild::has_ended() {
    std::lock_guard lock(m_lock);
    if (!m_child)
        return std::nullopt;
    auto status = os::try_wait(*m_child);
    // A failed try_wait counts as ended, as does a collected status; only an empty status, the
    // child still running, gives false.
    return !status || status->has_value();
}

} // namespace roza_mirok
