// What the main window's web view may navigate to, and the page's commands to the shell.
#pragma once

#include "platform/app.hpp"

#include <string_view>

namespace roza_mirok {

// The scheme of the addresses through which the page gives the shell commands.
inline constexpr std::string_view command_scheme = "mirok-desktop";

// Decides a navigation of "main" or of one of its frames. Called on the main thread before every
// navigation. Page commands and deep links are carried out and cancelled in any frame, the embedded
// pages and the helper's own origin load in any frame, and a frame may also hold about:blank,
// about:srcdoc and data: documents. Any other web address opens in the default browser, once, when
// the page itself navigates to it, whatever started the navigation, or when the user follows a link
// to it in any frame; a frame's own navigation to it is cancelled without any action. Everything
// else is cancelled without any action.
//
// Where the platform does not know the frame, the answer for another web address that no link
// leads to waits until it does (`ask_with_frame`).
platform::NavigationDecision filter_navigation(const platform::App& app, const url::Url& target,
                                               const platform::Navigation& navigation = {});

} // namespace roza_mirok
