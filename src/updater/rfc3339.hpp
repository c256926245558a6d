// Checks RFC 3339 date-time texts such as "2024-05-01T12:30:00Z".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace updater {

// Succeeds when text is an RFC 3339 date-time; the error says what is wrong with it.
std::expected<void, std::string> check_rfc3339(std::string_view text);

} // namespace updater
