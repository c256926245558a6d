// The main window's page-load hook and the moment the main window is revealed.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

inline constexpr std::string_view helper_host = "127.0.0.1";
inline constexpr std::string_view entry_path = "/desktop/enter";

// On every finished load of "main": reveal it for a helper page other than the entry page, show
// the failure message again on the embedded page when the helper's start failed, then hand a
// waiting deep link to the page and send the remembered "ready" update state again. A failed load
// of a helper page while "main" is still hidden shows the failure page, and so does the load of the
// embedded page that replaces the entry page at its bound.
void handle_page_load(platform::Window& window, platform::PageLoadEvent event, const url::Url& page);

// Shows and focuses "main" when it is hidden, and closes the splash. Safe from any thread.
void show_main_window(const platform::App& app);

} // namespace roza_mirok
