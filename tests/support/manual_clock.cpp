/*
 * Implements a test clock whose time moves only through sleeps, advance or the run_out calls,
 * while waits on real descriptors and condition variables still block in real time, rechecking
 * every 2 ms. A wait that has found nothing registers its deadline in a multiset under the shared
 * lock through a scoped Blocked guard, so the test thread can see blocked waits and jump the clock
 * to their deadlines. Waiting code notices the moved clock at its next recheck, and the guard
 * removes the deadline when the wait returns.
 */
#include "support/manual_clock.hpp"

#include <poll.h>
#include <thread>

namespace mirok_test {

using namespace std::chrono_literals;

namespace {
// How often a blocked wait looks at the clock again; not a bound of anything.
constexpr auto recheck = 2ms;
} // namespace

// Records a wait's deadline while the wait blocks.
class ManualClock::Blocked {
  public:
    Blocked(ManualClock& clock, os::TimePoint deadline) : m_clock(clock), m_deadline(deadline) {}
    ~Blocked() {
        if (!m_marked)
            return;
        std::lock_guard lock(m_clock.m_lock);
        // Erases one copy only: erasing by value would also drop other waits sharing the same
        // deadline.
        m_clock.m_blocked.erase(m_clock.m_blocked.find(m_deadline));
    }
    // Registers at most once per wait, however many rechecks it blocks through.
    void mark() {
        if (m_marked)
            return;
        std::lock_guard lock(m_clock.m_lock);
        m_clock.m_blocked.insert(m_deadline);
        m_marked = true;
    }

  private:
    ManualClock& m_clock;
    os::TimePoint m_deadline;
    bool m_marked = false;
};

ManualClock::ManualClock() : m_now(os::TimePoint{} + std::chrono::hours(100'000)) {}

os::TimePoint ManualClock::now() {
    std::lock_guard lock(m_lock);
    return m_now;
}

void ManualClock::sleep_until(os::TimePoint until) {
    if (before_sleep)
        before_sleep();
    std::lock_guard lock(m_lock);
    // Never moves time backward: a deadline already passed leaves the clock as it is.
    if (until > m_now)
        m_now = until;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(m_lock);
    m_now += by;
}

std::size_t ManualClock::waits_begun() const {
    std::lock_guard lock(m_lock);
    return m_waits;
}

std::size_t ManualClock::waits_blocked() const {
    std::lock_guard lock(m_lock);
    return m_blocked.size();
}

void ManualClock::begin_wait() {
    std::lock_guard lock(m_lock);
    ++m_waits;
}

os::Result<bool> ManualClock::wait_for_fd(int fd, short events, os::TimePoint deadline) {
    begin_wait();
    Blocked blocked(*this, deadline);
    // The first poll has a zero timeout, so an event already present returns without the wait ever
    // counting as blocked; later polls wait 2 ms each.
    for (int slice = 0;; slice = static_cast<int>(recheck.count())) {
        pollfd entry{fd, events, 0};
        int n = ::poll(&entry, 1, slice);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return os::last_error();
        // Checked after the poll, so a ready descriptor wins even once the deadline has passed.
        if (now() >= deadline)
            return false;
        blocked.mark();
    }
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                             os::TimePoint deadline, const std::function<bool()>& ready) {
    begin_wait();
    Blocked blocked(*this, deadline);
    for (;;) {
        if (ready())
            return true;
        if (now() >= deadline)
            return false;
        blocked.mark();
        // Releases the caller's lock during each 2 ms wait and takes it back, so ready() is always
        // evaluated under it.
        changed.wait_for(lock, recheck);
    }
}

void ManualClock::run_out_blocked_waits(const std::function<bool()>& done) {
    while (!done()) {
        {
            std::lock_guard lock(m_lock);
            // Jumps only forward, to the earliest blocked deadline; one already reached is left
            // for its wait to notice and deregister.
            if (!m_blocked.empty() && *m_blocked.begin() > m_now)
                m_now = *m_blocked.begin();
        }
        std::this_thread::sleep_for(recheck);
    }
}

void ManualClock::run_out_next_blocked_wait(const std::function<bool()>& done) {
    while (!done()) {
        {
            std::lock_guard lock(m_lock);
            // upper_bound skips deadlines at or before now, whose waits are about to return; the
            // method returns after a single jump.
            if (auto ahead = m_blocked.upper_bound(m_now); ahead != m_blocked.end()) {
                m_now = *ahead;
                return;
            }
        }
        std::this_thread::sleep_for(recheck);
    }
}

} // namespace mirok_test
