// Waiting for what a test cannot be told about: the X server's windows, processes in /proc, files.
// What the program itself records is waited for on a condition variable instead (the in-memory
// platform's wait_until, a recorder's own wait).
#pragma once

#include <chrono>
#include <functional>

namespace mirok_test {

using namespace std::chrono_literals;

// Checks the condition every 20 ms until it holds; false when it still does not after the limit,
// which only guards against a hang.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s);

} // namespace mirok_test
