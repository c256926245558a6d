// The update check: asks the update host for a newer release, downloads and keeps it, tells the page.
#pragma once

#include "platform/app.hpp"

#include <string_view>

namespace roza_mirok::update {

enum class CheckKind { periodic, manual };

// One whole check on the calling thread, which it blocks while it waits for the network. Every
// outcome is handled inside: a line to the update service's line sink, and a report to the page ("ready"
// always, "current" and "failed" only for a manual check). An update that is already downloaded is only
// announced again.
void check_for_update(const platform::App& app, CheckKind kind);

// Runs a check to its end on the calling thread.
void run_update_check(const platform::App& app, CheckKind kind);

// Hands "update: " and the text, as one line, to the update service's line sink (standard error in the
// program).
void write_update_line(const platform::App& app, std::string_view text);

} // namespace roza_mirok::update
