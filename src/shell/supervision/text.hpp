// Text helpers of the helper supervision: trimming; UTF-8 checks come from text/.
#pragma once

#include "text/utf8.hpp"

#include <string>
#include <string_view>

namespace roza_mirok {

using text::is_valid_utf8;
using text::to_utf8_lossy;

// Removes characters with the Unicode White_Space property from both ends (the text is UTF-8).
std::string_view trim_white_space(std::string_view text);

} // namespace roza_mirok
