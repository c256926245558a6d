// Form decoding and origins, including the addresses the shell itself relies on.
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlFormDecode, Table) {
    const struct {
        std::string_view query;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"project=a+b%21", {{"project", "a b!"}}},
        {"&&a=1&&", {{"a", "1"}}},                         // empty segments are skipped
        {"a", {{"a", ""}}},                                // no "=": empty value
        {"=v", {{"", "v"}}},                               // empty name is kept
        {"a==b=c", {{"a", "=b=c"}}},                       // only the first "=" splits
        {"a%2Bb=c%26d", {{"a+b", "c&d"}}},                 // encoded "+" and "&" are data
        {"%zz=%4", {{"%zz", "%4"}}},                       // malformed escapes stay as they are
        {"k=%C3%A9", {{"k", "\xC3\xA9"}}},                 // UTF-8 is decoded as is
        {"k=%FF%C3", {{"k", "\xEF\xBF\xBD\xEF\xBF\xBD"}}}, // ill-formed UTF-8 becomes U+FFFD
        {"k=%00", {{"k", std::string("\0", 1)}}},
        {"key=abc%2F%3D&x", {{"key", "abc/="}, {"x", ""}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url::form_decode(c.query), c.expected) << c.query;
}

TEST(UrlOrigin, Table) {
    const struct {
        std::string_view input;
        std::string_view origin;
    } cases[] = {
        {"http://127.0.0.1:52731/x", "http://127.0.0.1:52731"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://example.com:443/a", "https://example.com"},
        {"https://example.com:8443/a", "https://example.com:8443"},
        {"HTTP://EXAMPLE.com/", "http://example.com"},
        {"http://user:pass@host:81/", "http://host:81"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"ws://h:80/", "ws://h"},
        {"wss://h:443/", "wss://h"},
        {"ftp://h:21/", "ftp://h"},
        {"file:///etc/passwd", "null"},
        {"marrowkin://open/demo", "null"},
        {"mirok-desktop://show-folder?project=x", "null"},
        {"data:text/plain,hi", "null"},
        {"blob:https://example.com/uuid", "https://example.com"},
        {"blob:ftp://example.com/uuid", "null"},
        {"blob:opaque", "null"},
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.input);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->origin(), c.origin) << c.input;
    }
}

TEST(UrlShellAddresses, CustomSchemesKeepTheirHost) {
    const auto open = url::parse("marrowkin://open/demo");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->scheme(), "marrowkin");
    EXPECT_EQ(open->host(), "open");
    EXPECT_EQ(open->path(), "/demo");
    EXPECT_FALSE(open->is_special());
    EXPECT_EQ(open->origin(), "null");

    const auto folder = url::parse("MIROK-DESKTOP://show-folder?project=a+b%21");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->scheme(), "mirok-desktop");
    EXPECT_EQ(folder->host(), "show-folder");
    EXPECT_EQ(folder->path(), "");
    ASSERT_TRUE(folder->query());
    EXPECT_EQ(url::form_decode(*folder->query()), (Pairs{{"project", "a b!"}}));
    EXPECT_EQ(folder->href(), "mirok-desktop://show-folder?project=a+b%21");

    // Opaque hosts are not lower-cased or mapped; special hosts are.
    EXPECT_EQ(url::parse("marrowkin://OPEN/x")->host(), "OPEN");
    EXPECT_EQ(url::parse("http://OPEN/x")->host(), "open");
}

TEST(UrlShellAddresses, LoopbackPageLoad) {
    const auto u = url::parse("http://127.0.0.1:52731/desktop/enter?key=k%2B1&next=%2Fhome#top");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "http");
    EXPECT_EQ(u->host(), "127.0.0.1");
    EXPECT_EQ(u->port(), 52731);
    EXPECT_EQ(u->path(), "/desktop/enter");
    EXPECT_EQ(u->query(), "key=k%2B1&next=%2Fhome");
    EXPECT_EQ(u->fragment(), "top");
    EXPECT_EQ(url::form_decode(*u->query()), (Pairs{{"key", "k+1"}, {"next", "/home"}}));
    EXPECT_EQ(url::parse("http://127.0.0.1:80/")->port(), std::nullopt);
}

TEST(UrlComponents, AbsentAndEmptyAreDistinct) {
    const auto with_empty = url::parse("http://h/p?#");
    ASSERT_TRUE(with_empty);
    EXPECT_EQ(with_empty->query(), "");
    EXPECT_EQ(with_empty->fragment(), "");
    EXPECT_EQ(with_empty->search(), "");
    const auto without = url::parse("http://h/p");
    EXPECT_EQ(without->query(), std::nullopt);
    EXPECT_EQ(without->fragment(), std::nullopt);
    const auto no_host = url::parse("mailto:a@b");
    EXPECT_EQ(no_host->host(), std::nullopt);
    EXPECT_TRUE(no_host->has_opaque_path());
    EXPECT_EQ(url::parse("file:///x")->host(), "");
}

TEST(UrlComponents, PathSegmentsAndPercentDecoding) {
    using Segments = std::vector<std::string_view>;
    EXPECT_EQ(url::parse("http://h/a/b%20c/")->path_segments(), (Segments{"a", "b%20c", ""}));
    EXPECT_EQ(url::parse("http://h")->path_segments(), (Segments{""}));
    EXPECT_EQ(url::parse("sc://h")->path_segments(), Segments{});
    EXPECT_EQ(url::parse("mailto:a@b")->path_segments(), Segments{});

    EXPECT_EQ(url::percent_decode("%41%62%zz%4"), "Ab%zz%4");
    EXPECT_EQ(url::percent_decode("100%"), "100%");
    EXPECT_EQ(url::percent_decode("%2F%2f"), "//");
}

TEST(UrlHosts, NumberFormsAndIpv6) {
    const struct {
        std::string_view input;
        std::string_view host;
    } cases[] = {
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://0177.0.0.1/", "127.0.0.1"},
        {"http://127.1/", "127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"http://xn--nxasmq6b.com/", "xn--nxasmq6b.com"},
        {"http://\xC3\xA9xample.com/", "xn--xample-9ua.com"},
        {"http://EXAMPLE.%63om/", "example.com"},
        {"http://xn--a.b/", "xn--a.b"}, // ill-formed Punycode in an ASCII name is kept
    };
    for (const auto& c : cases) {
        const auto u = url::parse(c.input);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->host(), c.host) << c.input;
    }
    for (std::string_view bad :
         {"http://256.0.0.1/", "http://1.2.3.4.5/", "http://[::1/", "http://[1::2::3]/", "http://a b/",
          "http://%41%/", "http://xn--a.\xCE\xB2/"})
        EXPECT_FALSE(url::parse(bad)) << bad;
}

} // namespace
