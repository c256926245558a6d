#include "shell/supervision/text.hpp"

#include <cstdint>
#include <cstring>

namespace roza_mirok {

namespace {

// Length of the well-formed UTF-8 sequence at the start of bytes, or 0 with `bad` set to the
// number of bytes that make up its maximal ill-formed prefix.
std::size_t sequence_length(std::string_view bytes, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = b(0);
    bad = 1;
    if (lead < 0x80)
        return 1;
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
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
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= bytes.size())
            return 0;
        unsigned char c = b(i);
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
            return 0;
        bad = i + 1;
    }
    return need;
}

// How many leading bytes are ASCII, eight at a time.
std::size_t ascii_prefix(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

// Decodes one well-formed sequence of the given length.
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

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        i += ascii_prefix(bytes.substr(i));
        if (i == bytes.size())
            break;
        std::size_t bad;
        std::size_t n = sequence_length(bytes.substr(i), bad);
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
        std::size_t ascii = ascii_prefix(bytes.substr(i));
        out.append(bytes.substr(i, ascii));
        i += ascii;
        if (i == bytes.size())
            break;
        std::size_t bad;
        std::size_t n = sequence_length(bytes.substr(i), bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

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
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::string_view last = text.substr(start);
        std::size_t bad;
        std::size_t n = sequence_length(last, bad);
        if (n != last.size() || !is_white_space(decode(last, n)))
            break;
        text.remove_suffix(n);
    }
    return text;
}

std::string json_quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace roza_mirok
