// Installing a downloaded update when the page asks for it.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok::update {

// Installs the downloaded update and restarts into it, on the main thread; does not return when it
// succeeds. With no update waiting it does nothing.
void install_update(const platform::App& app);

} // namespace roza_mirok::update
