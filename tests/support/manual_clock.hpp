// A clock for tests whose time moves only when the code sleeps or the test moves it, so that
// bounds of many seconds pass at once while processes, pipes and sockets stay real.
#pragma once

#include "os/clock.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

namespace mirok_test {

class ManualClock final : public os::Clock {
  public:
    // Starts far from the system's monotonic time, so that a reading of the real clock mixed
    // with this one shows at once.
    ManualClock();

    os::TimePoint now() override;
    // The time passes at once.
    void sleep_until(os::TimePoint until) override;
    // Block in real time until the event or until the clock (moved by a sleep or by the test)
    // reaches the deadline.
    os::Result<bool> wait_for_fd(int fd, short events, os::TimePoint deadline) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                    os::TimePoint deadline, const std::function<bool()>& ready) override;

    void advance(std::chrono::nanoseconds by);
    // Runs at the start of every sleep, on the sleeping thread: to see what the code has done
    // before it sleeps.
    std::function<void()> before_sleep;
    // How many waits for an event have begun so far.
    std::size_t waits_begun() const;
    // How many waits are blocked now, having found no event.
    std::size_t waits_blocked() const;
    // Until `done` holds, moves the clock to the deadline of every wait that blocks: for code
    // that waits on events that never come.
    void run_out_blocked_waits(const std::function<bool()>& done);
    // Waits until a wait blocks with a deadline still ahead, and moves the clock to that deadline;
    // returns early once `done` holds. For code whose waits the test runs out one at a time, each
    // once it has seen what the code waits on happen elsewhere.
    void run_out_next_blocked_wait(const std::function<bool()>& done);

  private:
    class Blocked;
    void begin_wait();

    mutable std::mutex m_lock;
    os::TimePoint m_now;
    std::multiset<os::TimePoint> m_blocked; // deadlines of the waits that found no event
    std::size_t m_waits = 0;
};

} // namespace mirok_test
