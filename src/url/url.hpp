// URL parsing after the WHATWG URL Standard: the basic URL parser, the href and origin
// serialisers, and application/x-www-form-urlencoded decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

struct ParseError {
    std::string message; // e.g. "invalid host", for logs and tests only
};

namespace detail {
class Parser;
}

class Url {
  public:
    // User-provided so that value-initialising a Url (as std::expected does) skips zero-filling it.
    Url() noexcept {}

    // Components as the Standard serialises them. The scheme is lower case and has no ":".
    const std::string& scheme() const { return m_scheme; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    // The serialised host ("127.0.0.1", "[::1]", "example.com", an opaque host kept as written),
    // absent when the URL has no host; present but empty for e.g. "file:///x".
    const std::optional<std::string>& host() const { return m_host; }
    std::optional<std::uint16_t> port() const { return m_port; }
    // The serialised path, leading "/" included for hierarchical URLs; the opaque path otherwise.
    const std::string& path() const { return m_path; }
    bool has_opaque_path() const { return m_opaque_path; }
    // Without the leading "?" / "#"; absent when the URL has none.
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    std::string href() const;
    // The ASCII serialisation of the origin: "null" for opaque origins.
    std::string origin() const;
    bool is_special() const { return m_scheme_kind != SchemeKind::other; }
    // The port the scheme implies (80 for http, ...), absent for schemes without one.
    std::optional<std::uint16_t> default_port() const;

    // The texts a browser's URL object shows: "https:", "host:8080", "?q" ("" when empty), ...
    std::string protocol() const { return m_scheme + ":"; }
    std::string host_and_port() const;
    std::string hostname() const { return m_host.value_or(std::string()); }
    std::string port_text() const { return m_port ? std::to_string(*m_port) : std::string(); }
    std::string search() const;
    std::string hash() const;

    // The path segments of a hierarchical path (still percent-encoded); empty for an opaque path.
    std::vector<std::string_view> path_segments() const;

    enum class SchemeKind : std::uint8_t { other, http, https, ws, wss, ftp, file };
    SchemeKind scheme_kind() const { return m_scheme_kind; }

    // Equal components, so equal hrefs.
    bool operator==(const Url&) const = default;

  private:
    friend class detail::Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<std::uint16_t> m_port;
    // Hierarchical paths are kept serialised ("/a/b"), one "/" before each segment.
    std::string m_path;
    bool m_opaque_path = false;
    SchemeKind m_scheme_kind = SchemeKind::other;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses input (any bytes; invalid UTF-8 is read with U+FFFD replacement) against an optional base.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded parsing of a query text (without its "?").
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// Decodes %XX sequences; anything else, including a "%" without two hex digits, is kept as it is.
std::string percent_decode(std::string_view text);

} // namespace url
