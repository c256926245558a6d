// The basic URL parser: one pass over the input as a state machine, byte by byte. The input is
// cleaned first (outer C0 controls and spaces trimmed, tabs and newlines removed, ill-formed UTF-8
// repaired); every non-ASCII byte is percent-encoded wherever it lands, so working on bytes gives
// the same result as working on code points.
#include "url/parser.hpp"

namespace url::detail {

// Drops the last segment and its slash by cutting at the last "/": "/a/b" becomes "/a" and "/a"
// becomes "". An empty path is left as it is.
void Parser::shorten_path() {
    std::string& path = m_url.m_path;
    if (path.empty())
        return;
    const std::size_t last = path.rfind('/');
    // A file URL keeps its drive letter: "file:///C:/.." stays at "/C:".
    if (is_file() && last == 0 && is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
        return;
    path.resize(last);
}

// Called when a segment ends at c (a slash, "?", "#" or eof). The segment starts one byte after
// m_segment_start, where begin_segment put its slash. Dot segments are removed, and a first file
// segment that is a drive letter gets ':' as its second byte.
void Parser::end_segment(int c) {
    std::string& path = m_url.m_path;
    const std::string_view segment = std::string_view(path).substr(m_segment_start + 1);
    const bool slash_follows = is_slash(c);
    // Trace "/a/b/.." at eof: the slash of ".." is at 4, so the path is cut to "/a/b", shortened
    // to "/a", and since no slash follows, "/" is added, giving "/a/". With "/a/b/../c" that "/"
    // comes from the next begin_segment instead, giving "/a/c".
    if (is_double_dot(segment)) {
        path.resize(m_segment_start);
        shorten_path();
        if (!slash_follows)
            path += "/";
    } else if (is_single_dot(segment)) {
        path.resize(m_segment_start);
        if (!slash_follows)
            path += "/";
    } else if (is_file() && m_segment_start == 0 && is_windows_drive_letter(segment)) {
        // The path is "/" plus the segment here, so index 2 is the byte after the drive letter:
        // "/C|" becomes "/C:".
        path[2] = ':';
    }
}

std::expected<void, ParseError> Parser::run() {
    auto fail = [](const char* message) { return std::unexpected(ParseError{message}); };
    // buffer holds the scheme, then the port digits or the file host, so each user clears it
    // before the next one needs it.
    std::string buffer;
    std::size_t mark = 0; // where the authority's current part starts
    // Authority scan state: whether an "@" was met, whether the host scan is inside "[...]" so the
    // colons of an IPv6 address do not start the port, and whether the ':' between username and
    // password was seen.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    // Each state reads the byte at m_p, or eof past the end; a state that decrements m_p hands the
    // same byte to the next state. The loop stops only after the pass at m_p == size, so eof can
    // go through several states in a row.
    for (;; ++m_p) {
        const int c = at(m_p);
        switch (m_state) {
        case State::scheme_start:
            if (is_alpha(c)) {
                buffer.push_back(lower(c));
                m_state = State::scheme;
            } else {
                m_state = State::no_scheme;
                --m_p;
            }
            break;

        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                // The whole run of scheme bytes is copied and lowercased at once, and m_p is left
                // on its last byte so the loop's increment lands on the byte after it: for "HTTP:"
                // this reads "TTP" and the scheme becomes "http".
                std::size_t end = static_cast<std::size_t>(m_p) + 1;
                while (end < m_in.size() && is_scheme_byte(static_cast<unsigned char>(m_in[end])))
                    ++end;
                const std::size_t first = buffer.size();
                buffer.append(m_in.data() + m_p, end - static_cast<std::size_t>(m_p));
                for (std::size_t i = first; i < buffer.size(); ++i)
                    buffer[i] = lower(static_cast<unsigned char>(buffer[i]));
                m_p = static_cast<std::ptrdiff_t>(end) - 1;
            } else if (c == ':') {
                // Cleared after the move so buffer can later collect port digits or the file host.
                m_url.m_scheme = std::move(buffer);
                buffer.clear();
                m_url.m_scheme_kind = scheme_kind_of(m_url.m_scheme);
                if (is_file()) {
                    m_state = State::file;
                } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                    m_state = State::special_relative_or_authority;
                } else if (special()) {
                    m_state = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    m_state = State::path_or_authority;
                    ++m_p;
                } else {
                    m_url.m_opaque_path = true;
                    m_state = State::opaque_path;
                }
            } else {
                // Without a ':' ending the scheme, as in "foo/bar", the input is read again from
                // its start as relative: m_p = -1 becomes 0 at the loop's increment.
                buffer.clear();
                m_state = State::no_scheme;
                m_p = -1;
            }
            break;

        case State::no_scheme:
            // A relative input needs a base, and against a base with an opaque path only a bare
            // fragment such as "#x" can be resolved.
            if (!m_base || (m_base->m_opaque_path && c != '#'))
                return fail("relative URL without a usable base");
            // The '#' has been consumed here, so the fragment state starts on the next byte with
            // an empty fragment, while scheme, path and query come from the base.
            if (m_base->m_opaque_path) {
                m_url.m_scheme = m_base->m_scheme;
                m_url.m_scheme_kind = m_base->m_scheme_kind;
                m_url.m_path = m_base->m_path;
                m_url.m_opaque_path = true;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment.emplace();
                m_state = State::fragment;
            } else {
                m_state = m_base->m_scheme_kind == Url::SchemeKind::file ? State::file : State::relative;
                --m_p;
            }
            break;

        case State::special_relative_or_authority:
            // Two slashes skip straight to the authority; anything else, a single slash included,
            // is read again as a relative reference.
            if (c == '/' && remaining().starts_with('/')) {
                m_state = State::special_authority_ignore_slashes;
                ++m_p;
            } else {
                m_state = State::relative;
                --m_p;
            }
            break;

        case State::path_or_authority:
            // Reached after "scheme:/". A second slash opens the authority just after it;
            // otherwise the first slash begins the path, which enter_path writes as "/".
            if (c == '/') {
                m_state = State::authority;
                mark = static_cast<std::size_t>(m_p) + 1;
            } else {
                enter_path();
                --m_p;
            }
            break;

        case State::relative:
            m_url.m_scheme = m_base->m_scheme;
            m_url.m_scheme_kind = m_base->m_scheme_kind;
            // Anything but a slash keeps the base's authority, path and query: "?q" replaces only
            // the query, "#f" only adds a fragment, eof gives the base without its fragment, and
            // other text drops the base's last segment and query, so "c" against "/a/b" becomes
            // "/a/c".
            if (is_slash(c)) {
                m_state = State::relative_slash;
            } else {
                copy_base_authority();
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    start_query();
                    m_state = State::query;
                } else if (c == '#') {
                    m_url.m_fragment.emplace();
                    m_state = State::fragment;
                } else if (c != eof) {
                    m_url.m_query.reset();
                    shorten_path();
                    enter_path();
                    --m_p;
                }
            }
            break;

        case State::relative_slash:
            // A second slash starts a new authority; otherwise the input is an absolute path on
            // the base's authority, and the base path is not used.
            if (is_slash(c)) {
                m_state = special() ? State::special_authority_ignore_slashes : State::authority;
                mark = static_cast<std::size_t>(m_p) + 1;
            } else {
                copy_base_authority();
                enter_path();
                --m_p;
            }
            break;

        case State::special_authority_slashes:
            m_state = State::special_authority_ignore_slashes;
            // Exactly "//" is skipped; otherwise the current byte is read again, and the next
            // state drops any further run of "/" or "\".
            if (c == '/' && remaining().starts_with('/'))
                ++m_p;
            else
                --m_p;
            break;

        case State::special_authority_ignore_slashes:
            // The first non-slash byte is where the authority text begins, so mark is set there.
            if (c != '/' && c != '\\') {
                m_state = State::authority;
                mark = static_cast<std::size_t>(m_p);
                --m_p;
            }
            break;

        case State::authority:
            // Each "@" closes credentials that run from mark. The first ':' among them switches
            // from username to password for the rest of the authority, so in "a@b@h" the second
            // "@" goes to the username as "%40" before "b".
            if (c == '@') {
                // A second "@" belongs to the credentials written before it.
                if (at_sign_seen)
                    append_encoded(password_token_seen ? m_url.m_password : m_url.m_username, "%40",
                                   EncodeSet::userinfo);
                at_sign_seen = true;
                for (char ch : m_in.substr(mark, static_cast<std::size_t>(m_p) - mark)) {
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? m_url.m_password : m_url.m_username,
                                   static_cast<unsigned char>(ch), EncodeSet::userinfo);
                }
                mark = static_cast<std::size_t>(m_p) + 1;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // "user@" followed directly by "/" or the end leaves no host after the credentials
                // and fails.
                if (at_sign_seen && static_cast<std::size_t>(m_p) == mark)
                    return fail("credentials without a host");
                // The host starts over where the credentials (if any) ended.
                m_p = static_cast<std::ptrdiff_t>(mark) - 1;
                m_state = State::host;
            } else {
                // Bytes not marked by stop_authority are skipped in one step; the minimum of 1
                // keeps the pointer moving when the current byte is marked but not handled above.
                const std::size_t run = std::max<std::size_t>(plain_run(stop_authority), 1);
                m_p += static_cast<std::ptrdiff_t>(run) - 1;
            }
            break;

        case State::host: {
            // The host text runs from mark to the pointer; it is taken from the input as it is.
            const std::string_view host = m_in.substr(mark, static_cast<std::size_t>(m_p) - mark);
            // A ':' outside brackets ends the host and begins the port; inside "[...]" it is part
            // of an IPv6 address.
            if (c == ':' && !inside_brackets) {
                if (host.empty())
                    return fail("port without a host");
                if (auto r = set_host(host, special() ? HostKind::domain : HostKind::opaque); !r)
                    return std::unexpected(r.error());
                m_state = State::port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // The terminator is given back so that path_start reads it.
                --m_p;
                if (special() && host.empty())
                    return fail("missing host");
                if (auto r = set_host(host, special() ? HostKind::domain : HostKind::opaque); !r)
                    return std::unexpected(r.error());
                m_state = State::path_start;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                // Steps past c, then over the run of bytes not marked by stop_host, so the loop's
                // increment lands on the next marked byte.
                ++m_p;
                m_p += static_cast<std::ptrdiff_t>(plain_run(stop_host)) - 1;
            }
            break;
        }

        case State::port:
            if (is_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // An empty port, as in "h:/", leaves the URL without a port.
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        // Checking after each digit keeps the value at most 655359 before the
                        // test, so it never overflows; leading zeros pass, and "0080" gives 80.
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535)
                            return fail("port out of range");
                    }
                    const auto default_port = m_url.default_port();
                    if (default_port && *default_port == port)
                        m_url.m_port.reset();
                    else
                        m_url.m_port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                m_state = State::path_start;
                --m_p;
            } else {
                // Any other byte, such as the "x" in "h:8x", fails.
                return fail("invalid port");
            }
            break;

        case State::file:
            // Also reached from no_scheme, where no scheme was set yet, hence the assignment; the
            // host starts empty.
            m_url.m_scheme = "file";
            m_url.m_scheme_kind = Url::SchemeKind::file;
            m_url.m_host.emplace();
            if (c == '/' || c == '\\') {
                m_state = State::file_slash;
            } else if (m_base && m_base->m_scheme_kind == Url::SchemeKind::file) {
                m_url.m_host = m_base->m_host;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    start_query();
                    m_state = State::query;
                } else if (c == '#') {
                    m_url.m_fragment.emplace();
                    m_state = State::fragment;
                } else if (c != eof) {
                    m_url.m_query.reset();
                    if (!starts_with_windows_drive_letter(from_pointer()))
                        shorten_path();
                    else
                        m_url.m_path.clear();
                    enter_path();
                    --m_p;
                }
            } else {
                enter_path();
                --m_p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                m_state = State::file_host;
            } else {
                // A single slash keeps the base's host, and its drive letter too when the input
                // has none: base path "/C:/x/y" and input "/z" give "/C:/z".
                if (m_base && m_base->m_scheme_kind == Url::SchemeKind::file) {
                    m_url.m_host = m_base->m_host;
                    const std::string_view base_path = m_base->m_path;
                    if (!starts_with_windows_drive_letter(from_pointer()) && base_path.size() > 1) {
                        // end is the index of the second slash, so the first segment spans [1,
                        // end): for "/C:/x" end is 3 and first is "C:".
                        const std::size_t end = base_path.find('/', 1);
                        const std::string_view first =
                            base_path.substr(1, end == std::string_view::npos ? end : end - 1);
                        if (is_normalized_windows_drive_letter(first)) {
                            m_url.m_path.push_back('/');
                            m_url.m_path += first;
                        }
                    }
                }
                enter_path();
                --m_p;
            }
            break;

        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --m_p;
                // Bytes up to a terminator were collected in buffer; m_p is stepped back so the
                // next state reads the terminator.
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x" names a drive, not a host.
                    enter_path();
                    // enter_path has written the "/", so "C:" becomes the first segment "/C:", and
                    // the host stays the empty one set in the file state.
                    m_url.m_path += buffer;
                } else if (buffer.empty()) {
                    m_url.m_host.emplace();
                    m_state = State::path_start;
                } else {
                    if (auto r = set_host(buffer, HostKind::domain); !r)
                        return std::unexpected(r.error());
                    if (*m_url.m_host == "localhost")
                        m_url.m_host->clear();
                    m_state = State::path_start;
                }
                buffer.clear();
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::path_start:
            if (special()) {
                enter_path();
                if (c != '/' && c != '\\')
                    --m_p;
            } else if (c == '?') {
                start_query();
                m_state = State::query;
            } else if (c == '#') {
                m_url.m_fragment.emplace();
                m_state = State::fragment;
            } else if (c != eof) {
                enter_path();
                if (c != '/')
                    --m_p;
            }
            break;

        case State::path:
            // The segment is closed before the delimiter is acted on, so dot segments are resolved
            // before a query, a fragment or the next segment begins.
            if (c == eof || is_slash(c) || c == '?' || c == '#') {
                end_segment(c);
                if (c == '?') {
                    start_query();
                    m_state = State::query;
                } else if (c == '#') {
                    m_url.m_fragment.emplace();
                    m_state = State::fragment;
                } else if (c != eof) {
                    // Only a slash reaches this branch; begin_segment writes "/" for it, so a "\"
                    // in a special URL comes out as "/".
                    begin_segment();
                }
            } else {
                append_run(m_url.m_path, stop_path, c, EncodeSet::path);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                start_query();
                m_state = State::query;
            } else if (c == '#') {
                m_url.m_fragment.emplace();
                m_state = State::fragment;
            } else if (c == ' ') {
                // A space right before "?" or "#" is encoded so that it survives a later removal
                // of the query or fragment.
                const int next = at(m_p + 1);
                m_url.m_path += (next == '?' || next == '#') ? "%20" : " ";
            } else if (c != eof) {
                append_run(m_url.m_path, stop_opaque_path, c, EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (c == '#') {
                m_url.m_fragment.emplace();
                m_state = State::fragment;
            } else if (c != eof) {
                // Special and non-special queries use their own stop tables and encode sets.
                if (special())
                    append_run(*m_url.m_query, stop_special_query, c, EncodeSet::special_query);
                else
                    append_run(*m_url.m_query, stop_query, c, EncodeSet::query);
            }
            break;

        case State::fragment:
            if (c != eof)
                append_run(*m_url.m_fragment, stop_fragment, c, EncodeSet::fragment);
            break;
        }
        // Checked after the switch so the eof pass at m_p == size runs before the loop ends.
        if (m_p >= static_cast<std::ptrdiff_t>(m_in.size()))
            break;
    }
    return {};
}

} // namespace url::detail

namespace url {

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    // storage may hold the cleaned copy, so it must stay alive while the parser reads cleaned.
    std::string storage;
    const std::string_view cleaned = detail::clean_input(input, storage);
    // result starts as a default Url that the parser fills in place; on failure it is replaced by
    // the error, so a partly filled Url is never returned.
    std::expected<Url, ParseError> result;
    if (auto status = detail::Parser(cleaned, base, *result).run(); !status)
        result = std::unexpected(std::move(status).error());
    return result;
}

} // namespace url
