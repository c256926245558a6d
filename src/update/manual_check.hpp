// A user-requested update check.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok::update {

// Starts a manual update check on a new detached thread and returns at once. Checks are not
// serialised: every request gets a thread and a whole check of its own.
void start_manual_check(const platform::App& app);

// The body of a manual-check thread.
void run_manual_check(platform::App app);

} // namespace roza_mirok::update
