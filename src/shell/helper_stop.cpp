#include "shell/helper_stop.hpp"

#include "os/process.hpp"

#include <csignal>
#include <thread>

namespace roza_mirok {

std::optional<int> stop_helper(Helper& helper, const StopTimings& timings) {
    std::optional<os::Child> taken;
    {
        std::lock_guard lock(helper.child_lock);
        taken.swap(helper.child);
    }
    if (!taken)
        return std::nullopt;
    os::Child& child = *taken;

    child.stdin_w.reset();
    const auto deadline = std::chrono::steady_clock::now() + timings.grace;
    bool running = false;
    for (;;) {
        if (child.status)
            break;
        auto ended = os::try_wait(child);
        if (!ended) {
            running = true;
            break;
        }
        if (*ended)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            running = true;
            break;
        }
        std::this_thread::sleep_for(timings.pause);
    }
    if (running) {
        (void)os::send_signal(child.pid, SIGKILL);
        (void)os::wait(child);
    }
    child.stdout_r.reset();
    child.stderr_r.reset();
    return child.status;
}

void stop_helper_at_exit(const platform::App& app) {
    (void)stop_helper(app.state<Helper>());
}

} // namespace roza_mirok
