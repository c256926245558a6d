/*
 * Trims from each end one UTF-8 sequence at a time, stopping at the first that is ill-formed or
 * decodes to a character outside is_white_space's list.
 */
#include "shell/supervision/text.hpp"

#include "text/utf8.hpp"

namespace roza_mirok {

namespace {

using text::decode;
using text::sequence_length;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    // From the front: decode forwards.
    while (!text.empty()) {
        std::size_t bad;
        std::size_t n = sequence_length(text, bad);
        if (n == 0 || !is_white_space(decode(text, n)))
            break;
        text.remove_prefix(n);
    }
    // From the back: find the start of the last sequence (at most four bytes back).
    while (!text.empty()) {
        // Steps back over at most three continuation bytes; for text ending E3 80 80, start lands
        // on E3.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::string_view last = text.substr(start);
        std::size_t bad;
        std::size_t n = sequence_length(last, bad);
        // The sequence must fill the whole tail, so a stray continuation byte or a cut-off
        // sequence at the end stops the trim.
        if (n != last.size() || !is_white_space(decode(last, n)))
            break;
        text.remove_suffix(n);
    }
    return text;
}

} // namespace roza_mirok
