/*
 * Checks and repairs UTF-8: sequence_length judges the sequence at the front from its lead byte
 * and a narrowed second-byte range, decode turns an accepted one into a code point, and the two
 * walkers alternate a word-wide ASCII scan with one sequence_length call per non-ASCII sequence.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace text {

namespace {

// How many leading bytes are ASCII, eight at a time: most text that passes through here (log
// lines, addresses) is ASCII throughout.
std::size_t ascii_prefix(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // A set high bit anywhere stops the word scan; the byte loop then finds which byte, and
        // covers a tail shorter than eight.
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

} // namespace

std::size_t sequence_length(std::string_view bytes, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = b(0);
    bad = 1;
    if (lead < 0x80)
        return 1;
    std::size_t need;
    // E0 needs A0 or more (no overlong forms), ED at most 9F (no surrogates), F0 at least 90 (no
    // overlong forms), F4 at most 8F (nothing past U+10FFFF).
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // C0, C1, F5 to FF and continuation bytes cannot lead.
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= bytes.size())
            return 0;
        const unsigned char c = b(i);
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return 0;
        // bad counts the bytes accepted so far, so E2 82 41 gives 0 with bad 2: E2 82 is one
        // ill-formed prefix.
        bad = i + 1;
    }
    return need;
}

char32_t decode(std::string_view s, std::size_t n) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (n) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        i += ascii_prefix(bytes.substr(i));
        if (i == bytes.size())
            break;
        std::size_t bad;
        const std::size_t n = sequence_length(bytes.substr(i), bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t ascii = ascii_prefix(bytes.substr(i));
        out.append(bytes.substr(i, ascii));
        i += ascii;
        if (i == bytes.size())
            break;
        std::size_t bad;
        const std::size_t n = sequence_length(bytes.substr(i), bad);
        if (n == 0) {
            // One replacement for the whole ill-formed prefix; resuming after it leaves the byte
            // that broke the sequence to start afresh.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace text
