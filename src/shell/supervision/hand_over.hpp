// The hand-over: the moment the helper's page takes the main window over from the embedded page,
// or the failure page takes its place. The helper's start, the page-load hook of "main" and the
// deep links call into it; it calls none of them back.
#pragma once

#include "os/clock.hpp"
#include "platform/app.hpp"

#include <string>
#include <string_view>

namespace roza_mirok {

inline constexpr std::string_view helper_host = "127.0.0.1";
inline constexpr std::string_view entry_path = "/desktop/enter";

// The helper answered the readiness probe, then its page failed to load before the main window was
// revealed: it ended or stopped listening in between.
inline constexpr std::string_view helper_page_did_not_load =
    "The helper stopped answering before its page loaded. See helper.log in the app's data folder.";

// On every finished load of "main": reveal it for a helper page other than the entry page, show
// the failure message again on the embedded page when the helper's start failed, then hand a
// waiting deep link to the page and send the remembered "ready" update state again. A failed load
// of a helper page while "main" is still hidden shows the failure page, and so does the load of the
// embedded page that replaces the entry page at its bound.
void handle_page_load(platform::Window& window, platform::PageLoadEvent event, const url::Url& page);

// Shows and focuses "main" when it is hidden, and closes the splash. Safe from any thread.
void show_main_window(const platform::App& app);

// "document.body.classList.add('failed'); document.getElementById('said').textContent = {json}"
std::string failure_script(std::string_view message);
// The failure page: the message on the embedded page of window "main", which is then revealed.
void show_failure_page(const platform::App& app, std::string_view message);

// Hands the waiting route to the page of "main" when that page is a helper page other than the
// entry page; otherwise the route keeps waiting.
void deliver_pending_link(const platform::App& app);

// On the helper-start thread, after the hand-over's navigation: returns once the main window has
// been revealed or the shell is ending, or at the deadline, after asking the main thread to give up
// on the entry page.
void watch_entry_page(const platform::App& app, os::TimePoint deadline, os::Clock& clock);

// On the main thread, at the bound: when "main" is still hidden, whatever it is loading gives way to
// the embedded page, on which the page-load hook then shows the failure page.
void give_up_on_entry_page(const platform::App& app);

} // namespace roza_mirok
