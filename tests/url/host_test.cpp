// Host parsing step by step: percent-decoding, then domain to ASCII (mapping and normalisation), and
// only then the forbidden domain code points and the ends-in-a-number check; opaque hosts, which are
// neither decoded nor mapped; IPv6 and the file scheme's "localhost".
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

constexpr std::optional<std::string_view> failure = std::nullopt;

struct HostCase {
    std::string_view input;
    std::optional<std::string_view> host; // none: the address does not parse
};

void check(const HostCase& c) {
    const auto parsed = url::parse(c.input);
    if (!c.host) {
        EXPECT_FALSE(parsed) << c.input << " gives the host "
                             << (parsed ? parsed->host().value_or("(none)") : "");
        return;
    }
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host(), std::optional<std::string>(*c.host)) << c.input;
}

TEST(UrlHost, MapsTheDomainBeforeLookingForForbiddenCodePoints) {
    const HostCase cases[] = {
        // "<" and ">" followed by U+0338 normalise to U+226E and U+226F.
        {"https://<\u0338/x", "xn--gdh"},
        {"https://>\u0338/x", "xn--hdh"},
        {"https://<\u0338.>\u0338/", "xn--gdh.xn--hdh"},
        {"https://<\u0338\u3002com/", "xn--gdh.com"}, // the ideographic full stop maps to "."
        {"https://%3C%CC%B8/x", "xn--gdh"},           // percent-decoding comes first
        {"https://%3c\u0338/x", "xn--gdh"},
        {"file://<\u0338/p", "xn--gdh"},
        {"https://\u00C9XAMPLE.com/", "xn--xample-9ua.com"},
        {"https://%C3%A9/", "xn--9ca"},
        // A forbidden code point that survives the mapping, or that the mapping makes.
        {"https://<\u00E9/", failure},
        {"https://\u00E9%3C/", failure},
        {"https://\uFF1C/", failure}, // fullwidth "<" maps to "<"
        {"https://%EF%BC%9C/", failure},
        {"https://a\uFF05/", failure}, // fullwidth "%"
        {"https://<\u0338</", failure},
        {"https://<%CC/", failure}, // ill-formed UTF-8 becomes U+FFFD, which is disallowed
        {"https://%FF/", failure},
        {"https://\u00AD/", failure}, // maps to nothing: the empty host
        {"https://a</", failure},
        {"https://a%25/", failure},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(UrlHost, ChecksForANumberAfterMapping) {
    const HostCase cases[] = {
        {"https://\uFF11\uFF12\uFF17.0.0.1/", "127.0.0.1"}, // fullwidth digits map to ASCII ones
        {"https://\uFF10\uFF38\uFF43\uFF10.1/", "192.0.0.1"},
        {"https://1.2.3.4./", "1.2.3.4"},
        {"https://1.2.3.4../", "1.2.3.4.."}, // the last label is empty: not a number
        {"https://4294967295/", "255.255.255.255"},
        {"https://0x100000000/", failure},
        {"https://1.\u00E9/", "1.xn--9ca"},
        {"https://\u00E9.1/", failure}, // ends in a number, so it must be an IPv4 address
        {"https://x.0x/", failure},     // "0x" alone is the number 0
        {"https://x.0xg/", "x.0xg"},
        {"https://x.09/", failure}, // all digits count as a number even where octal fails
        {"https://09.x/", "09.x"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(UrlHost, KeepsOpaqueHostsUnmappedAndIpv6Exact) {
    const HostCase cases[] = {
        {"sc://<\u0338/", failure}, // opaque hosts are not mapped, and "<" is forbidden in any host
        {"sc://\u00C9%41/", "%C3%89%41"},
        {"sc://a%/", "a%"},
        {"sc://%3C/", "%3C"},
        {"sc://1.2.3.4../", "1.2.3.4.."},
        {"sc://0x100000000/", "0x100000000"},
        {"https://[::1.2.3.4]/", "[::102:304]"},
        {"https://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"}, // the first of two equal runs of zeros
        {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        {"https://[::ffff:1.2.3.04]/", failure},
        {"sc://[::1]/", "[::1]"},
        {"sc://[::1/", failure},
        {"file://LOCALHOST/p", ""},
        {"file://%6Cocalhost/p", ""},
        {"file://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/p",
         ""}, // fullwidth letters map first
    };
    for (const auto& c : cases)
        check(c);
}

} // namespace
