/*
 * Turns a parsed Url's stored components back into text: the full href, the origin, the component
 * strings a browser's URL object shows, and the default port of each special scheme. href first
 * adds up the length of every part, then writes all of them into one buffer of exactly that
 * length. write_port is shared, so port digits are produced without a temporary string. origin
 * uses only the scheme kind, host and port, except for blob: URLs, whose path it parses again.
 * None of these methods changes the Url.
 */
#include "url/url.hpp"

#include <cstring>

namespace url {

namespace {

// Writes a port's decimal digits to out (room for five) and returns how many there are.
std::size_t write_port(char* out, std::uint16_t port) {
    // Digits come out least significant first and are then reversed. The do-while makes port 0
    // write "0", and 65535 needs all five places. For example, 8080 fills digits with "0808", out
    // receives "8080", and the function returns 4.
    char digits[5];
    std::size_t length = 0;
    do {
        digits[length++] = static_cast<char>('0' + port % 10);
        port = static_cast<std::uint16_t>(port / 10);
    } while (port != 0);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = digits[length - 1 - i];
    return length;
}

void append_port(std::string& out, std::uint16_t port) {
    char digits[5];
    out.append(digits, write_port(digits, port));
}

} // namespace

std::optional<std::uint16_t> Url::default_port() const {
    switch (m_scheme_kind) {
    case SchemeKind::http:
    case SchemeKind::ws:
        return 80;
    case SchemeKind::https:
    case SchemeKind::wss:
        return 443;
    case SchemeKind::ftp:
        return 21;
    case SchemeKind::file:
    case SchemeKind::other:
        break;
    }
    return std::nullopt;
}

std::string Url::href() const {
    // Credentials are written only when there is a host, even if a username or password is stored.
    const bool credentials = m_host && (!m_username.empty() || !m_password.empty());
    // For example, scheme "web", no host, and path "//x" serialise as "web:/.//x".
    const bool dot_before_path =
        !m_host && !m_opaque_path && m_path.size() > 1 && m_path[0] == '/' && m_path[1] == '/';
    // Holds ':' and up to five digits.
    char port[6];
    std::size_t port_length = 0;
    if (m_host && m_port) {
        port[0] = ':';
        port_length = 1 + write_port(port + 1, *m_port);
    }
    std::size_t size = m_scheme.size() + 1 + m_path.size() + port_length + (dot_before_path ? 2 : 0);
    if (m_host)
        size += 2 + m_host->size();
    if (credentials)
        size += m_username.size() + (m_password.empty() ? 0 : 1 + m_password.size()) + 1;
    if (m_query)
        size += 1 + m_query->size();
    if (m_fragment)
        size += 1 + m_fragment->size();

    // Sized once and written in place: this runs for every address the shell looks at.
    std::string out;
    // resize_and_overwrite takes the lambda's return value as the final length, which must not
    // exceed size. The writes below mirror the count above part for part, so the two stay equal
    // only while both are changed together.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        char* p = data;
        auto put = [&p](std::string_view text) {
            std::memcpy(p, text.data(), text.size());
            p += text.size();
        };
        put(m_scheme);
        *p++ = ':';
        if (m_host) {
            put("//");
            if (credentials) {
                put(m_username);
                if (!m_password.empty()) {
                    *p++ = ':';
                    put(m_password);
                }
                *p++ = '@';
            }
            put(*m_host);
            put(std::string_view(port, port_length));
        } else if (dot_before_path) {
            // Without this, a path whose first segment is empty would read back as a host.
            put("/.");
        }
        put(m_path);
        if (m_query) {
            *p++ = '?';
            put(*m_query);
        }
        if (m_fragment) {
            *p++ = '#';
            put(*m_fragment);
        }
        return static_cast<std::size_t>(p - data);
    });
    return out;
}

std::string Url::origin() const {
    switch (m_scheme_kind) {
    case SchemeKind::http:
    case SchemeKind::https:
    case SchemeKind::ws:
    case SchemeKind::wss:
    case SchemeKind::ftp: {
        std::string out;
        out.reserve(m_scheme.size() + 3 + (m_host ? m_host->size() : 0) + 6);
        out += m_scheme;
        out += "://";
        if (m_host)
            out += *m_host;
        if (m_port) {
            out.push_back(':');
            append_port(out, *m_port);
        }
        return out;
    }
    case SchemeKind::file:
        return "null";
    case SchemeKind::other:
        break;
    }
    // The path is parsed with no base. A failed parse, or an inner scheme other than http or
    // https, gives "null".
    if (m_scheme == "blob") {
        // A blob: URL made for a web page carries that page's origin inside its path.
        auto inner = parse(m_path);
        if (inner && (inner->m_scheme_kind == SchemeKind::http || inner->m_scheme_kind == SchemeKind::https))
            return inner->origin();
    }
    return "null";
}

// Returns "" when there is no host, even if a port is stored.
std::string Url::host_and_port() const {
    if (!m_host)
        return {};
    if (!m_port)
        return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

// An absent query and an empty one ("x:?") both give "", as in a browser.
std::string Url::search() const {
    return m_query && !m_query->empty() ? "?" + *m_query : std::string();
}

std::string Url::hash() const {
    return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string();
}

// Drops the leading '/' and splits at each '/': "/a/b/" gives {"a", "b", ""}, and "/" gives {""}.
// The views point into m_path, so they become invalid once the Url changes or is destroyed.
std::vector<std::string_view> Url::path_segments() const {
    std::vector<std::string_view> segments;
    if (m_opaque_path || m_path.empty())
        return segments;
    std::string_view rest(m_path);
    rest.remove_prefix(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

} // namespace url
