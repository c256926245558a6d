// Standard reason phrases of HTTP status codes.
#pragma once

#include <optional>
#include <string_view>

namespace updater {

// The registered reason phrase of code, or none for a code without one.
std::optional<std::string_view> reason_phrase(long code);

} // namespace updater
