#include "url/url.hpp"

namespace url {

namespace {

// Appends a port's decimal digits without a temporary string.
void append_port(std::string& out, std::uint16_t port) {
    char digits[5];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + port % 10);
        port = static_cast<std::uint16_t>(port / 10);
    } while (port != 0);
    while (length > 0)
        out.push_back(digits[--length]);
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
    std::size_t size = m_scheme.size() + 1 + m_path.size();
    if (m_host)
        size += 2 + m_host->size() + m_username.size() + m_password.size() + 8;
    if (m_query)
        size += 1 + m_query->size();
    if (m_fragment)
        size += 1 + m_fragment->size();
    std::string out;
    out.reserve(size + 2);
    out += m_scheme;
    out.push_back(':');
    if (m_host) {
        out += "//";
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out.push_back(':');
                out += m_password;
            }
            out.push_back('@');
        }
        out += *m_host;
        if (m_port) {
            out.push_back(':');
            append_port(out, *m_port);
        }
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0] == '/' && m_path[1] == '/') {
        // Without this, a path whose first segment is empty would read back as a host.
        out += "/.";
    }
    out += m_path;
    if (m_query) {
        out.push_back('?');
        out += *m_query;
    }
    if (m_fragment) {
        out.push_back('#');
        out += *m_fragment;
    }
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
    if (m_scheme == "blob") {
        // A blob: URL made for a web page carries that page's origin inside its path.
        auto inner = parse(m_path);
        if (inner && (inner->m_scheme_kind == SchemeKind::http || inner->m_scheme_kind == SchemeKind::https))
            return inner->origin();
    }
    return "null";
}

std::string Url::host_and_port() const {
    if (!m_host)
        return {};
    if (!m_port)
        return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::search() const {
    return m_query && !m_query->empty() ? "?" + *m_query : std::string();
}

std::string Url::hash() const {
    return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string();
}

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
