// What the main window's web view may navigate to, and the page's commands to the shell.
#pragma once

#include "platform/app.hpp"

#include <string_view>

namespace roza_mirok {

// The scheme of the addresses through which the page gives the shell commands.
inline constexpr std::string_view command_scheme = "mirok-desktop";

// True lets the navigation proceed. Called on the main thread before every navigation of "main".
// Page commands and deep links are carried out and cancelled, the embedded pages and the helper's
// own origin stay in the window, other web addresses open in the default browser, and everything
// else is cancelled.
bool filter_navigation(const platform::App& app, const url::Url& target);

} // namespace roza_mirok
