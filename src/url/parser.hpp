// The URL parser's state machine; see parser.cpp.
#pragma once

#include "url/host.hpp"
#include "url/scan.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace url::detail {

constexpr int eof = -1;

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

class Parser {
  public:
    // The result is written into url, so that it never has to be moved.
    Parser(std::string_view input, const Url* base, Url& url) : m_in(input), m_base(base), m_url(url) {}

    std::expected<void, ParseError> run();

  private:
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < m_in.size() ? static_cast<unsigned char>(m_in[i])
                                                                   : eof;
    }
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(m_p + 1);
        return next <= m_in.size() ? m_in.substr(next) : std::string_view();
    }
    std::string_view from_pointer() const {
        const auto here = static_cast<std::size_t>(m_p);
        return here <= m_in.size() ? m_in.substr(here) : std::string_view();
    }
    // Length of the run from the pointer up to the first byte marked in stop_table with stop.
    std::size_t plain_run(Stop stop) const {
        std::size_t end = static_cast<std::size_t>(m_p);
        while (end < m_in.size() && (stop_table[static_cast<unsigned char>(m_in[end])] & stop) == 0)
            ++end;
        return end - static_cast<std::size_t>(m_p);
    }
    // Appends the run that needs no escaping in one go, or else the escaped current byte.
    void append_run(std::string& out, Stop stop, int c, EncodeSet set) {
        const std::size_t run = plain_run(stop);
        if (run == 0) {
            append_encoded(out, static_cast<unsigned char>(c), set);
            return;
        }
        out.append(m_in.data() + m_p, run);
        m_p += static_cast<std::ptrdiff_t>(run) - 1;
    }
    bool special() const { return m_url.m_scheme_kind != Url::SchemeKind::other; }
    bool is_file() const { return m_url.m_scheme_kind == Url::SchemeKind::file; }
    // A slash that ends a segment: "/" always, "\" in special URLs.
    bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }

    void shorten_path();
    void begin_segment() {
        m_segment_start = m_url.m_path.size();
        m_url.m_path.push_back('/');
    }
    void enter_path() {
        m_state = State::path;
        reserve_rest(m_url.m_path);
        begin_segment();
    }
    void start_query() {
        m_url.m_query.emplace();
        reserve_rest(*m_url.m_query);
    }
    // One allocation up front instead of several as a long component grows.
    void reserve_rest(std::string& component) const {
        const std::size_t rest = m_in.size() - std::min(m_in.size(), static_cast<std::size_t>(m_p));
        if (rest > 15)
            component.reserve(component.size() + rest + 1);
    }
    void end_segment(int c);
    void copy_base_authority() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }
    std::expected<void, ParseError> set_host(std::string_view text, HostKind kind) {
        if (!m_url.m_host)
            m_url.m_host.emplace();
        return parse_host(text, kind, *m_url.m_host);
    }

    std::string_view m_in;
    const Url* m_base;
    Url& m_url;
    State m_state = State::scheme_start;
    std::ptrdiff_t m_p = 0;
    std::size_t m_segment_start = 0;
};

} // namespace url::detail
