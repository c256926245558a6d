// Waiting for what a test cannot be told about: the X server's windows, processes in /proc, files.
// What the program itself records is waited for on a condition variable instead (the in-memory
// platform's wait_until, a recorder's own wait).
#pragma once

#include <chrono>
#include <functional>

namespace mirok_test {

using namespace std::chrono_literals;

// How long a wait of the tests lasts at most when what it waits for does not come. A passing test
// never reaches it: it only turns a hang into a failure.
constexpr std::chrono::milliseconds hang_guard = 20s;

// Checks the condition every 20 ms until it holds; false when it still does not after the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = hang_guard);

} // namespace mirok_test
