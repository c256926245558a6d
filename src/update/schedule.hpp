// When update checks run: the update loop, and manual checks on threads of their own.
#pragma once

#include "platform/app.hpp"

#include <chrono>
#include <functional>

namespace roza_mirok::update {

// Sleeps the calling thread for at least the whole duration.
void sleep_at_least(std::chrono::seconds duration);

struct Schedule {
    std::chrono::seconds first_delay{30}; // from the start of the loop to its first check
    std::chrono::seconds period{14'400};  // from the end of one check to the start of the next
    std::function<void(std::chrono::seconds)> sleep = sleep_at_least;
};

// The body of the update-loop thread: a periodic check after the first delay, then again a period
// after the end of each check. Never returns.
[[noreturn]] void run_update_loop(platform::App app, const Schedule& schedule = {});

} // namespace roza_mirok::update
