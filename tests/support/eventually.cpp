/*
 * Polls a condition with real sleeps between checks, for state the test cannot be told about.
 */
#include "support/eventually.hpp"

#include <thread>

namespace mirok_test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Checks once more at the limit, so a condition met during the last sleep still passes.
        if (std::chrono::steady_clock::now() >= give_up)
            return condition();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace mirok_test
