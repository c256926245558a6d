// The time in which bounded waits are measured. Code that waits with a deadline takes a clock, so
// that a test can hand it one whose seconds pass at once.
#pragma once

#include "os/error.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace os {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;

    virtual TimePoint now() = 0;
    // Returns once the clock has reached `until`; an interrupted sleep goes on for the rest.
    virtual void sleep_until(TimePoint until) = 0;
    // Waits until the descriptor reports one of the poll(2) `events` (true) or the clock has
    // reached the deadline (false).
    virtual Result<bool> wait_for_fd(int fd, short events, TimePoint deadline) = 0;
    // Waits on the condition variable, whose mutex `lock` holds, until `ready` gives true (true)
    // or the clock has reached the deadline (false).
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            TimePoint deadline, const std::function<bool()>& ready) = 0;

    void sleep_for(std::chrono::nanoseconds duration) { sleep_until(now() + duration); }
};

// The system's monotonic clock, with real sleeps and waits.
Clock& monotonic_clock();

} // namespace os
