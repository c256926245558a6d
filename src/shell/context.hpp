// The compiled-in application context the platform is built from.
#pragma once

#include "platform/app.hpp"

namespace roza_mirok {

// Identity from the generated configuration, the default window icon and the embedded asset
// store. Reads nothing outside the program and cannot fail.
platform::Context generated_context();

} // namespace roza_mirok
