#include "shell/helper_stop.hpp"

#include "os/process.hpp"

namespace roza_mirok {

std::optional<int> stop_helper(Helper& helper, const StopTimings& timings) {
    // The shell is ending: the start has nothing left to show.
    helper.entry.end();
    // A login shell still being probed has nothing to finish: it is killed and reaped.
    (void)helper.login_shell.close();

    auto taken = helper.child.close();
    if (!taken)
        return std::nullopt;
    os::Child& child = *taken;
    os::Clock& clock = *timings.clock;

    child.stdin_w.reset();
    const auto deadline = clock.now() + timings.grace;
    for (;;) {
        if (child.status())
            break;
        auto ended = os::try_wait(child);
        if (!ended || (!*ended && clock.now() >= deadline)) {
            child.kill_and_reap();
            break;
        }
        if (*ended)
            break;
        clock.sleep_for(timings.pause);
    }
    child.stdout_r.reset();
    child.stderr_r.reset();
    return child.status();
}

void stop_helper_at_exit(const platform::App& app) {
    (void)stop_helper(app.state<Helper>());
}

} // namespace roza_mirok
