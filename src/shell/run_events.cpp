/*
 * Sends run events to their handlers: exit stops the helper, and opened URLs become deep links.
 */
#include "shell/run_events.hpp"

#include "shell/deep_links.hpp"
#include "shell/helper_stop.hpp"

namespace roza_mirok {

void handle_run_event(const platform::App& app, const platform::RunEvent& event) {
    switch (event.kind) {
    case platform::RunEvent::Kind::exit:
        stop_helper_at_exit(app);
        break;
    case platform::RunEvent::Kind::urls_opened:
        // Links are handled one at a time, in the order received; an empty list does nothing.
        for (const auto& link : event.urls)
            handle_deep_link(app, link);
        break;
    case platform::RunEvent::Kind::ready:
    case platform::RunEvent::Kind::other:
        break;
    }
}

} // namespace roza_mirok
