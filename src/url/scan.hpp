// Byte classes and segment tests of the URL parser's state machine.
#pragma once

#include "url/encoding.hpp"
#include "url/url.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace url::detail {

// Callers pass bytes widened through unsigned char, so c is 0–255; any byte above 0x7F is never a
// scheme byte, and neither are ':' or '/', which end the scheme.
inline bool is_scheme_byte(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}
inline bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
// ASCII only: 'A' (0x41) plus 0x20 gives 'a' (0x61); every other byte, non-ASCII ones included, is
// returned unchanged.
inline char lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}

// Switches on the length first, so each input is compared with at most two literals. The
// comparisons are exact, so the scheme must already be lower case: "HTTP" gives other.
inline Url::SchemeKind scheme_kind_of(std::string_view scheme) {
    using K = Url::SchemeKind;
    switch (scheme.size()) {
    case 2:
        return scheme == "ws" ? K::ws : K::other;
    case 3:
        return scheme == "wss" ? K::wss : scheme == "ftp" ? K::ftp : K::other;
    case 4:
        return scheme == "http" ? K::http : scheme == "file" ? K::file : K::other;
    case 5:
        return scheme == "https" ? K::https : K::other;
    default:
        return K::other;
    }
}

// "C:" or "C|"; normalized only with ":".
inline bool is_windows_drive_letter(std::string_view s) {
    // The cast keeps a byte held in a signed char in the range 0–255 before the class test.
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
inline bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// "C:" alone, "C:/x", "C|\\x" and "C:#f" count; "C:x" and "C" do not, because only the end of the
// string or one of the four bytes tested below may follow the two drive bytes.
inline bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// OR-ing 0x20 folds 'E' (0x45) into 'e' (0x65), and only those two bytes give 'e', so "%2e" and
// "%2E" match while "%2f" does not. Only the last byte is folded.
inline bool iequals_2e(std::string_view s) {
    return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

inline bool is_single_dot(std::string_view s) {
    return s == "." || iequals_2e(s);
}

// Each dot may be written as "." or as "%2e" in either case, so only the lengths 2, 4 and 6 can
// match: "..", ".%2e" or "%2E.", and "%2e%2E".
inline bool is_double_dot(std::string_view s) {
    switch (s.size()) {
    case 2:
        return s == "..";
    case 4:
        return (s[0] == '.' && iequals_2e(s.substr(1))) || (iequals_2e(s.substr(0, 3)) && s[3] == '.');
    case 6:
        return iequals_2e(s.substr(0, 3)) && iequals_2e(s.substr(3));
    default:
        return false;
    }
}

// Bytes that end a run which a state can copy as it is: a byte to escape, or one the state acts on.
enum Stop : std::uint8_t {
    stop_path = 1,
    stop_query = 2,
    stop_special_query = 4,
    stop_fragment = 8,
    stop_opaque_path = 16,
    stop_authority = 32,
    stop_host = 64,
};

// Built at compile time by the immediately called lambda. The path bit adds '/', '\\', '?' and '#'
// to the path encode set, because the path state acts on them. The opaque-path bit covers C0
// controls, '?', '#' and ' '. The '\\' bits are set without regard to the scheme.
inline constexpr std::array<std::uint8_t, 256> stop_table = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        if (in_set(byte, EncodeSet::path) || b == '/' || b == '\\' || b == '?' || b == '#')
            table[b] |= stop_path;
        if (in_set(byte, EncodeSet::query))
            table[b] |= stop_query;
        if (in_set(byte, EncodeSet::special_query))
            table[b] |= stop_special_query;
        if (in_set(byte, EncodeSet::fragment))
            table[b] |= stop_fragment;
        if (in_set(byte, EncodeSet::c0_control) || b == '?' || b == '#' || b == ' ')
            table[b] |= stop_opaque_path;
        if (b == '@' || b == '/' || b == '\\' || b == '?' || b == '#')
            table[b] |= stop_authority;
        if (b == ':' || b == '/' || b == '\\' || b == '?' || b == '#' || b == '[' || b == ']')
            table[b] |= stop_host;
    }
    return table;
}();

} // namespace url::detail
