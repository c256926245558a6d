// The shell's one way to tell the page something: a script evaluated in window "main".
#pragma once

#include "platform/app.hpp"

#include <string>

namespace roza_mirok {

// Evaluates the script in window "main". Nothing is sent when that window does not exist, and an
// evaluation error is ignored: the page is told things, it is never asked.
void send_to_main(const platform::App& app, std::string script);

} // namespace roza_mirok
