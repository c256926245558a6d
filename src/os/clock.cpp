#include "os/clock.hpp"

#include <poll.h>
#include <thread>

namespace os {

namespace {

class MonotonicClock final : public Clock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    void sleep_until(TimePoint until) override { std::this_thread::sleep_until(until); }

    Result<bool> wait_for_fd(int fd, short events, TimePoint deadline) override {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
            int timeout =
                left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            pollfd entry{fd, events, 0};
            int n = ::poll(&entry, 1, timeout);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return last_error();
            if (n == 0 && timeout == 0)
                return false;
        }
    }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, TimePoint deadline,
                    const std::function<bool()>& ready) override {
        return changed.wait_until(lock, deadline, ready);
    }
};

} // namespace

Clock& monotonic_clock() {
    static MonotonicClock clock;
    return clock;
}

} // namespace os
