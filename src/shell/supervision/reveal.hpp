// Shows the hidden main window and closes the splash; defined with the page-load hook.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

void show_main_window(const platform::App& app);

} // namespace roza_mirok
