/*
 * Parses the host of a URL into its serialized form in out, choosing a path by the input's shape.
 * Bracketed text is read as an IPv6 address and written back in its shortest form. An opaque host
 * is only checked for forbidden bytes and has its controls and non-ASCII bytes percent-encoded.
 * Any other host is percent-decoded if needed and mapped to ASCII, and when its last label is a
 * number it is read as an IPv4 address and written as four decimal numbers. ASCII domains take a
 * table-driven path, and only non-ASCII ones reach the ICU UTS #46 object, which is opened once on
 * first use.
 */
#include "url/host.hpp"
#include "text/utf8.hpp"
#include "url/encoding.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>

namespace url::detail {

namespace {

std::unexpected<ParseError> fail(const char* message) {
    return std::unexpected(ParseError{message});
}

constexpr bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Domains forbid, beyond the host bytes, every C0 control, '%' and DEL.
constexpr bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// ---- IPv6 ----

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    // The piece index at which "::" stood, or -1 while none has been seen.
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

    // A leading "::" is consumed whole, and a lone leading ':' fails. Moving piece_index past one
    // piece before compress is set makes "::" stand for at least one zero piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail("IPv6 address begins with a single colon");
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8)
            return fail("IPv6 address has too many pieces");
        if (at(p) == ':') {
            if (compress != -1)
                return fail("IPv6 address compresses twice");
            // This ':' is the second of a "::", because the first was consumed after the previous
            // piece. As at the start, one piece is passed over before compress is set.
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits make a piece. A fifth digit is left unread and then fails as an
        // invalid character, so "12345" is rejected.
        while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail("IPv4 part of an IPv6 address is empty");
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6)
                return fail("IPv4 part of an IPv6 address comes too late");
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail("invalid IPv4 part of an IPv6 address");
                }
                if (at(p) < '0' || at(p) > '9')
                    return fail("invalid IPv4 part of an IPv6 address");
                while (at(p) >= '0' && at(p) <= '9') {
                    const int number = at(p) - '0';
                    // A '0' followed by another digit fails, so "01" is rejected while "0" and
                    // "10" are accepted.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail("IPv4 part of an IPv6 address has a leading zero");
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return fail("IPv4 part of an IPv6 address is out of range");
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return fail("IPv4 part of an IPv6 address is too short");
            // The IPv4 part must end the address. Breaking out skips the store below, because its
            // two pieces were already written.
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1)
                return fail("IPv6 address ends in a colon");
        } else if (at(p) != -1) {
            return fail("invalid character in an IPv6 address");
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces written after "::" to the end of the array, last first, and leaves zeros
    // where they were. For "1::2", piece 2 sits at index 2 with piece_index 3, so one swap moves
    // it to index 7, giving 1:0:0:0:0:0:0:2.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return fail("IPv6 address is too short");
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char hex[] = "0123456789abcdef";
    // ignore0 skips the zeros of the compressed run. The run writes one ':', which joins the ':'
    // after the piece before it, so 1:0:0:0:0:0:0:2 prints as "[1::2]" and all zeros print as
    // "[::]".
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        // Hex digits are written without leading zeros, and one digit is kept for a zero piece:
        // 0x0102 prints as "102" and 0 as "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 15;
            if (digit != 0 || started || shift == 0) {
                out.push_back(hex[digit]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- IPv4 ----

// Values past 2^32 only matter as "too big", so they saturate.
constexpr std::uint64_t too_big = std::uint64_t{1} << 40;

// "0x" or "0X" selects hex, and any other leading '0' with more after it selects octal: "0x7f" is
// 127 and "010" is 8. "08" fails because 8 is not an octal digit, and "0x" alone reads as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : in) {
        const int digit = hex_value(static_cast<unsigned char>(ch));
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > too_big)
            value = too_big;
    }
    return value;
}

// Decides whether a host is read as IPv4. After one trailing dot is ignored, the last label counts
// when it is all decimal digits or parses as an IPv4 number. "example.0x1" and "1.2.3.4." count;
// "example.com" does not, and neither does "a.b.", since 'b' is not a decimal digit.
bool ends_in_number(std::string_view in) {
    if (!in.empty() && in.back() == '.') {
        in.remove_suffix(1);
        if (in.empty())
            return false;
    }
    const std::size_t dot = in.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (char c : last)
        if (c < '0' || c > '9')
            all_digits = false;
    if (all_digits)
        return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view in) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!in.empty() && in.back() == '.')
        in.remove_suffix(1); // a single trailing dot is allowed; "1.2.3.4.." still fails below
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = in.find('.', start);
        const std::string_view part = in.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Checked before storing so that a fifth part never writes past the four slots.
        if (count == 4)
            return fail("IPv4 address has too many parts");
        const auto number = parse_ipv4_number(part);
        if (!number)
            return fail("invalid IPv4 address");
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255)
            return fail("IPv4 address part out of range");
    // A saturated value of 2^40 is above every bound here, so any oversized part fails.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
        return fail("IPv4 address out of range");
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
    char text[16];
    std::size_t length = 0;
    for (int i = 3; i >= 0; --i) {
        const unsigned byte = (address >> (8 * i)) & 0xff;
        if (byte >= 100)
            text[length++] = static_cast<char>('0' + byte / 100);
        if (byte >= 10)
            text[length++] = static_cast<char>('0' + byte / 10 % 10);
        text[length++] = static_cast<char>('0' + byte % 10);
        if (i != 0)
            text[length++] = '.';
    }
    out.assign(text, length);
}

// ---- Domains ----

const UIDNA* uts46() {
    // A function-local static, so it is opened once even with concurrent callers. If the open
    // fails, nullptr is kept and never retried.
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_FAILURE(status) ? nullptr : idna;
    }();
    return instance;
}

// Only non-ASCII domains go through UTS #46. An ASCII domain is only lower-cased, even when one
// of its labels is ill-formed Punycode: web pages rely on such names resolving.
enum class Ascii : std::uint8_t { keep, upper, forbidden, non_ascii };

// Entries not set below keep the enum's zero value, keep, which covers lower-case letters, digits
// and the other allowed ASCII.
inline constexpr std::array<Ascii, 256> ascii_class = [] {
    std::array<Ascii, 256> table{};
    for (int b = 0; b < 256; ++b) {
        if (b >= 0x80)
            table[b] = Ascii::non_ascii;
        else if (is_forbidden_domain_byte(static_cast<unsigned char>(b)))
            table[b] = Ascii::forbidden;
        else if (b >= 'A' && b <= 'Z')
            table[b] = Ascii::upper;
    }
    return table;
}();

enum class AsciiResult { done, forbidden, non_ascii };

// Lower-cases an ASCII domain into out in one pass. A forbidden code point counts only once the
// whole domain is known to be ASCII: mapping may remove it or combine it with a later character, as
// U+0338 turns "<" into U+226E.
AsciiResult ascii_domain(std::string_view domain, std::string& out) {
    // out is sized to the input and filled in place. On a forbidden or non-ASCII result its
    // contents are partial, and the caller either overwrites them or returns an error.
    out.resize(domain.size());
    bool forbidden = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto b = static_cast<unsigned char>(domain[i]);
        switch (ascii_class[b]) {
        case Ascii::keep:
            out[i] = static_cast<char>(b);
            break;
        case Ascii::upper:
            out[i] = static_cast<char>(b + 0x20);
            break;
        case Ascii::forbidden:
            forbidden = true;
            break;
        case Ascii::non_ascii:
            return AsciiResult::non_ascii;
        }
    }
    return forbidden ? AsciiResult::forbidden : AsciiResult::done;
}

std::expected<void, ParseError> domain_to_ascii(std::string_view domain, std::string& out) {
    switch (ascii_domain(domain, out)) {
    case AsciiResult::done:
        return {};
    case AsciiResult::forbidden:
        return fail("forbidden code point in domain");
    case AsciiResult::non_ascii:
        break;
    }
    // ICU takes 32-bit lengths; no real host comes near this.
    if (domain.size() > 1'000'000)
        return fail("domain too long");
    const UIDNA* idna = uts46();
    if (idna == nullptr)
        return fail("international domain names are unavailable");
    // The first guess is four output bytes per input byte plus slack. On overflow ICU returns the
    // length it needs, and the second attempt uses that; an overflow on the second attempt fails
    // as an invalid domain.
    out.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status))
            return fail("invalid domain");
        // Hyphen placement and DNS lengths are not checked for URLs.
        const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // Any other error bit fails, such as a disallowed character or a bidi or CONTEXTJ
        // violation.
        if ((info.errors & ~ignored) != 0)
            return fail("invalid domain");
        out.resize(static_cast<std::size_t>(length));
        break;
    }
    // Mapping can remove every character, and it can produce forbidden ASCII, so the output is
    // checked again here.
    if (out.empty())
        return fail("domain is empty after mapping");
    for (char c : out)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return fail("forbidden code point in domain");
    return {};
}

} // namespace

std::expected<void, ParseError> parse_host(std::string_view input, HostKind kind, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail("unclosed IPv6 address");
        // The brackets are removed before parsing, and the address is written back in its shortest
        // form, so "[0:0::1]" becomes "[::1]".
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::unexpected(address.error());
        out = serialize_ipv6(*address);
        return {};
    }
    // An opaque host is neither decoded nor lower-cased, and it may be empty. Only controls, DEL
    // and non-ASCII bytes are percent-encoded, so "Ex%41" stays as written.
    if (kind == HostKind::opaque) {
        for (char c : input)
            if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
                return fail("forbidden code point in host");
        out.clear();
        append_encoded(out, input, EncodeSet::c0_control);
        return {};
    }
    if (input.empty())
        return fail("empty host");
    std::expected<void, ParseError> ascii;
    if (input.find('%') == std::string_view::npos) {
        ascii = domain_to_ascii(input, out); // the cleaned input is already well-formed UTF-8
    } else {
        // Decoding can produce ill-formed UTF-8, which is repaired before mapping. It can also
        // produce bytes the domain check forbids, as "%2F" gives '/'.
        std::string decoded = percent_decode(input);
        if (!text::is_valid_utf8(decoded))
            decoded = text::to_utf8_lossy(decoded);
        ascii = domain_to_ascii(decoded, out);
    }
    if (!ascii)
        return ascii;
    // The mapped, lower-cased text decides this, so "0X7F.1" becomes "0x7f.1" and then 127.0.0.1.
    // A host whose last label is a number but which is no valid address fails rather than staying
    // a domain, as "example.1" does.
    if (ends_in_number(out)) {
        auto ipv4 = parse_ipv4(out);
        if (!ipv4)
            return std::unexpected(ipv4.error());
        serialize_ipv4(*ipv4, out);
    }
    return {};
}

} // namespace url::detail
