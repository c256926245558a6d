// application/x-www-form-urlencoded parsing, for query texts such as "project=a+b%21".
#include "text/utf8.hpp"
#include "url/encoding.hpp"
#include "url/url.hpp"

namespace url {

// Splits on '&' and skips empty sequences such as the one in "a&&b". Each sequence is split at its
// first '=', so "a=b=c" gives the name "a" and the value "b=c". A sequence without '=' gets an
// empty value.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view part) {
        // '+' becomes a space before percent-decoding, so "%2B" still yields a literal '+'.
        std::string plus_free(part);
        for (char& c : plus_free)
            if (c == '+')
                c = ' ';
        std::string bytes = percent_decode(plus_free);
        return text::is_valid_utf8(bytes) ? bytes : text::to_utf8_lossy(bytes);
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
