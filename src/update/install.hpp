// Installing a downloaded update when the page asks for it.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok::update {

// Installs the downloaded update and restarts into it, on the main thread; does not return when it
// succeeds. With no update waiting it does nothing. The update is taken out whatever happens; a
// failure goes to standard error and to the page as "failed". The installed tree and the road to it
// are those `Updates` was made with.
void install_update(const platform::App& app);

} // namespace roza_mirok::update
