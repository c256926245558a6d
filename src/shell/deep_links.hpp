// Deep links: marrowkin:// and zadaridad:// addresses turned into routes for the helper's page.
#pragma once

#include "platform/app.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace roza_mirok {

// The route a link becomes ("open/{path}#{fragment}", "reset/{path}", "invite/{path}"), or none
// when the link is not acceptable. Only the host, path and fragment are read.
std::optional<std::string> deep_link_route(const url::Url& link);

// True when the text holds a character outside the letters, digits and "%-_.~=&?:/+".
bool fragment_has_bad_char(std::string_view text);

// Keeps the link's route as the one waiting for the page (replacing an earlier one) and tries to
// deliver it at once (`deliver_pending_link`). An unacceptable link changes nothing.
void handle_deep_link(const platform::App& app, const url::Url& link);

// "window.mirokLink = {json}; window.dispatchEvent(new CustomEvent('mirok-link', ...))".
std::string link_event_script(std::string_view route);

} // namespace roza_mirok
