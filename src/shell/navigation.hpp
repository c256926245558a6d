// What the main window's web view may navigate to.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

// True lets the navigation proceed. Called on the main thread before every navigation of "main".
bool filter_navigation(const platform::App& app, const url::Url& target);

} // namespace roza_mirok
