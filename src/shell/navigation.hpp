// What the main window's web view may navigate to, and the page's commands to the shell.
#pragma once

#include "platform/app.hpp"

#include <string_view>

namespace roza_mirok {

// The scheme of the addresses through which the page gives the shell commands.
inline constexpr std::string_view command_scheme = "mirok-desktop";

// True lets the navigation proceed. Called on the main thread before every navigation of "main"
// and of its frames. Page commands and deep links are carried out and cancelled in any frame, the
// embedded pages and the helper's own origin load in any frame, and a frame may also hold
// about:blank, about:srcdoc and data: documents. Other web addresses of the page itself open in
// the default browser; everything else is cancelled without any action.
//
// Where the platform cannot tell which frame navigates, nothing is allowed that the page itself
// may not show, and the browser opens only for a navigation the user started.
bool filter_navigation(const platform::App& app, const url::Url& target,
                       const platform::Navigation& navigation = {});

} // namespace roza_mirok
