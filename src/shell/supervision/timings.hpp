// The bounds of the helper's start, and the clock they are measured on.
#pragma once

#include "os/clock.hpp"

#include <chrono>

namespace roza_mirok {

struct StartTimings {
    std::chrono::milliseconds probe_wait{5000};          // for the login shell, from its spawn to its end
    std::chrono::milliseconds port_wait{60000};          // for the port announcement
    std::chrono::milliseconds ready_deadline{20000};     // for a good readiness reply, from the port
    std::chrono::milliseconds attempt_bound{5000};       // of each readiness attempt, from its start
    std::chrono::milliseconds retry_pause{100};          // after a failed readiness attempt
    std::chrono::milliseconds earliest_navigation{2200}; // after the start, so the splash is seen
    // For a helper page in the main window, from the navigation to the entry address. The helper
    // has answered by then, so this is only its first page: a large project may take it a while,
    // and the bound lies well above that and above the readiness probe's own 20 s, yet short
    // enough that a helper whose page never comes still leaves the user a message soon.
    std::chrono::milliseconds entry_page_wait{30000};
    // Tests pass a clock whose seconds pass at once.
    os::Clock* clock = &os::monotonic_clock();
};

} // namespace roza_mirok
