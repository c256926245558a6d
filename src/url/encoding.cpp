#include "url/encoding.hpp"
#include "url/url.hpp"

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

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view part) {
        std::string plus_free(part);
        for (char& c : plus_free)
            if (c == '+')
                c = ' ';
        std::string bytes = percent_decode(plus_free);
        return detail::is_valid_utf8(bytes) ? bytes : detail::repair_utf8(bytes);
    };
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view sequence = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (sequence.empty())
            continue;
        const std::size_t eq = sequence.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(decode(sequence), std::string());
        else
            pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
    }
    return pairs;
}

} // namespace url
