// Endpoint addresses and their placeholders.
#pragma once

#include "updater/settings.hpp"

#include <string>
#include <string_view>

namespace updater {

// Percent-encodes control bytes, 0x7F, "+" and every byte from 0x80 up, so that a version can stand in an
// address; "+" would otherwise read as a space in a query.
std::string percent_encode_version(std::string_view version);

// Replaces the four placeholders, first in their encoded and then in their plain forms.
std::string fill_placeholders(std::string_view endpoint, const Settings& settings);

} // namespace updater
