// UTF-8 checks, repair and decoding, shared by the URL parser and the shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by one U+FFFD, as a UTF-8 decoder
// with replacement does.
std::string to_utf8_lossy(std::string_view bytes);

// The length of the well-formed sequence at the start of bytes (1 to 4), or 0 when it is
// ill-formed, with `bad` set to the length of its maximal ill-formed prefix (at least 1).
// bytes must not be empty.
std::size_t sequence_length(std::string_view bytes, std::size_t& bad);

// The code point of a well-formed sequence of length n at the start of bytes.
char32_t decode(std::string_view bytes, std::size_t n);

} // namespace text
