// A user-requested update check.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok::update {

// Starts a manual update check on a thread of its own and returns at once.
void start_manual_check(const platform::App& app);

} // namespace roza_mirok::update
