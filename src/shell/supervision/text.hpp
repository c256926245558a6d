// Text helpers of the helper supervision: UTF-8 checks and repair, trimming, JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace roza_mirok {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed part).
std::string to_utf8_lossy(std::string_view bytes);
// Removes characters with the Unicode White_Space property from both ends (the text is UTF-8).
std::string_view trim_white_space(std::string_view text);
// The text as a JSON string, quotes included: quotation mark, backslash and control characters
// escaped, everything else as it is.
std::string json_quote(std::string_view text);

} // namespace roza_mirok
