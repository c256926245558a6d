// The compiled-in application context the platform is built from.
#pragma once

#include "platform/app.hpp"
#include "updater/settings.hpp"

#include <string>

namespace roza_mirok {

// Identity from the generated configuration, the default window icon and the embedded asset
// store. Reads nothing outside the program and cannot fail.
platform::Context generated_context();

// The update client's settings: the compiled-in endpoint, key and version, with the names of the
// system and processor that the platform reports, e.g. "linux" and "x86_64".
updater::Settings generated_update_settings(std::string os, std::string arch);

} // namespace roza_mirok
