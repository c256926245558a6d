// Byte-level helpers shared by the URL parser: the percent-encode sets, percent-decoding and the
// repair of ill-formed UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace url::detail {

enum class EncodeSet : std::uint8_t {
    c0_control = 1,
    fragment = 2,
    query = 4,
    special_query = 8,
    path = 16,
    userinfo = 32,
    component = 64,
    form = 128,
};

// One bit per set for each byte. Every byte of a multi-byte UTF-8 sequence is in every set, so
// encoding UTF-8 text byte by byte is the same as encoding it code point by code point.
inline constexpr std::array<std::uint8_t, 256> encode_table = [] {
    std::array<std::uint8_t, 256> table{};
    auto add = [&](std::string_view chars, std::uint8_t bits) {
        for (char c : chars)
            table[static_cast<unsigned char>(c)] |= bits;
    };
    for (int b = 0; b < 256; ++b)
        if (b < 0x20 || b > 0x7e)
            table[b] = 0xff;
    constexpr std::uint8_t from_query = 4 | 8 | 16 | 32 | 64 | 128;
    constexpr std::uint8_t from_path = 16 | 32 | 64 | 128;
    add(" \"<>", 2 | from_query);
    add("#", from_query);
    add("`", 2 | from_path);
    add("'", 8 | 128);
    add("?^{}", from_path);
    add("/:;=@[\\]|", 32 | 64 | 128);
    add("$%&+,", 64 | 128);
    add("!()~", 128);
    return table;
}();

constexpr bool in_set(unsigned char byte, EncodeSet set) {
    return (encode_table[byte] & static_cast<std::uint8_t>(set)) != 0;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const char encoded[3] = {'%', hex[byte >> 4], hex[byte & 15]};
    out.append(encoded, 3);
}

inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    if (in_set(byte, set))
        append_percent_encoded_byte(out, byte);
    else
        out.push_back(static_cast<char>(byte));
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set);

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Trims leading and trailing C0 controls and spaces, drops tabs and newlines, and repairs UTF-8.
// Returns a view of input when nothing else changes, else of storage.
std::string_view clean_input(std::string_view input, std::string& storage);

} // namespace url::detail
