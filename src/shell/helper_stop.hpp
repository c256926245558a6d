// Stopping the helper when the application exits.
#pragma once

#include "os/clock.hpp"
#include "platform/app.hpp"
#include "shell/supervision/helper.hpp"

#include <chrono>
#include <optional>

namespace roza_mirok {

struct StopTimings {
    std::chrono::milliseconds grace{3000}; // after the helper's standard input is closed
    std::chrono::milliseconds pause{50};   // between two queries
    os::Clock* clock = &os::monotonic_clock();
};

// Ends what the shell started, whether the helper was handed over or is still starting: kills
// and reaps a login shell still being probed; takes the helper out of `helper`, closes its
// standard input (its signal to end), and kills it with SIGKILL when it is still running after
// the grace period or cannot be queried. The child is always reaped. Blocks for up to the grace
// period. Nothing is taken into `helper` afterwards. Gives the helper's wait status, or none when
// there was no helper.
std::optional<int> stop_helper(Helper& helper, const StopTimings& timings = {});

// The exit run event's part: stops the helper recorded in the application's `Helper`.
void stop_helper_at_exit(const platform::App& app);

} // namespace roza_mirok
