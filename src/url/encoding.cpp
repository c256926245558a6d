#include "url/encoding.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <cstring>

namespace url::detail {

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
}

namespace {

// Length of the well-formed sequence at text[i], or 0 when it is ill-formed; *bad_len gets how
// many bytes the ill-formed subsequence covers (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t* bad_len) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xbf;
    if (b0 < 0x80)
        return 1;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        needed = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        if (b0 == 0xe0)
            lower = 0xa0;
        if (b0 == 0xed)
            upper = 0x9f;
        needed = 2;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        if (b0 == 0xf0)
            lower = 0x90;
        if (b0 == 0xf4)
            upper = 0x8f;
        needed = 3;
    } else {
        *bad_len = 1;
        return 0;
    }
    std::size_t seen = 0;
    while (seen < needed) {
        const std::size_t j = i + 1 + seen;
        if (j >= text.size()) {
            *bad_len = 1 + seen;
            return 0;
        }
        const auto b = static_cast<unsigned char>(text[j]);
        if (b < lower || b > upper) {
            *bad_len = 1 + seen;
            return 0;
        }
        lower = 0x80;
        upper = 0xbf;
        ++seen;
    }
    return needed + 1;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(text, i, &bad);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(text, i, &bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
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
    if (!needs_copy && (ascii || is_valid_utf8(input)))
        return input;
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input)
        if (!is_tab_or_newline(static_cast<unsigned char>(c)))
            stripped.push_back(c);
    storage = ascii || is_valid_utf8(stripped) ? std::move(stripped) : repair_utf8(stripped);
    return storage;
}

} // namespace url::detail

namespace url {

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = detail::hex_value(static_cast<unsigned char>(text[i + 1]));
            const int lo = detail::hex_value(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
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
