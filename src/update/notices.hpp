// Update-state messages to the page in window "main".
#pragma once

#include "page/message.hpp"
#include "platform/app.hpp"

#include <string>
#include <string_view>

namespace roza_mirok::update {

// The compact JSON object {"state":...,"version":...}, keys in that order.
std::string update_state_text(std::string_view state, std::string_view version);

// The script that sets `window.mirokUpdate` and dispatches "mirok-update" with the text.
std::string update_state_script(std::string_view json);

// Sends the update state to the page; a "ready" state is also remembered for later page loads.
void report_update_state(const platform::App& app, std::string_view state, std::string_view version);

// Sends an update-state text to window "main", if that window exists; errors are ignored.
void publish_update_state(const platform::App& app, const std::string& json,
                          page::UpdateState::Notice notice = page::UpdateState::Notice::plain);

// Sends the remembered "ready" state again, if there is one, unless the page has had it since it
// was loaded.
void replay_update_notice(const platform::App& app);

} // namespace roza_mirok::update
