/*
 * Implements the byte-level URL helpers: encoding text through a percent-encode set, cleaning raw
 * input before parsing, and percent-decoding. clean_input scans a word at a time first, so input
 * that needs no change is returned as a view of itself and is not copied.
 */
#include "url/encoding.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <cstring>

namespace url::detail {

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
}

namespace {

bool is_c0_or_space(unsigned char c) {
    return c <= 0x20;
}
bool is_tab_or_newline(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// Trims, drops tabs and newlines, and repairs UTF-8; copies only when something changes.
std::string_view clean_input(std::string_view input, std::string& storage) {
    while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front())))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back())))
        input.remove_suffix(1);
    bool needs_copy = false;
    bool ascii = true;
    // Eight bytes at a time: only a word holding a byte below 0x0E or above 0x7F needs a closer look.
    std::size_t i = 0;
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; i + 8 <= input.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, input.data() + i, 8);
        // Tab, LF and CR are all below 0x0E. Subtracting 0x0E from every byte sets a byte's high
        // bit when that byte is below 0x0E, because a borrow can start only at such a byte. OR-ing
        // in the word adds the bytes already at 0x80 or above. Any flagged word stops the fast
        // scan, and the byte loop then checks everything from there.
        if (((word - ones * 0x0e) | word) & highs)
            break;
    }
    for (; i < input.size(); ++i) {
        const auto b = static_cast<unsigned char>(input[i]);
        if (is_tab_or_newline(b))
            needs_copy = true;
        if (b >= 0x80)
            ascii = false;
    }
    if (!needs_copy && (ascii || text::is_valid_utf8(input)))
        return input;
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input)
        if (!is_tab_or_newline(static_cast<unsigned char>(c)))
            stripped.push_back(c);
    // Validity is checked after stripping, because removing a tab can join bytes: "\xC3\t\xA9"
    // becomes the valid two-byte sequence "\xC3\xA9".
    storage = ascii || text::is_valid_utf8(stripped) ? std::move(stripped) : text::to_utf8_lossy(stripped);
    return storage;
}

} // namespace url::detail

namespace url {

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' that is not followed by two hex digits is copied as it is, so "100%" and "%zz"
        // pass through unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = detail::hex_value(static_cast<unsigned char>(text[i + 1]));
            const int lo = detail::hex_value(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                // The result may hold any byte, including ill-formed UTF-8; form_decode and
                // parse_host repair it themselves.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace url
