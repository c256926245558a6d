#include "update/schedule.hpp"

#include "update/check.hpp"

#include <thread>

namespace roza_mirok::update {

void sleep_at_least(std::chrono::seconds duration) {
    // sleep_for resumes after a signal with the time that remains.
    std::this_thread::sleep_for(duration);
}

void run_update_loop(platform::App app, const Schedule& schedule) {
    schedule.sleep(schedule.first_delay);
    for (;;) {
        run_update_check(app, CheckKind::periodic);
        // A fixed delay after the end of the check, so a slow download moves every later check back.
        schedule.sleep(schedule.period);
    }
}

} // namespace roza_mirok::update
