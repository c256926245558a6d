/*
 * Parses JSON through the library's SAX interface and passes every event on to its DOM builder, so
 * the resulting value is the usual one. Alongside, a stack of frames follows the JSON pointer of
 * each container and records every member name that repeats within one object. Array frames count
 * finished elements and object frames remember the last key, so each nested container gets its
 * full pointer. read_json runs the parse and returns the value together with the duplicate set, or
 * the parser's error text.
 */
#include "updater/json_reader.hpp"

#include <vector>

namespace updater {
namespace {

using json = nlohmann::json;

// Forwards every event to the library's own DOM builder and watches the member names of each object.
class DuplicateAwareSax {
  public:
    // The false turns off exceptions in the DOM builder, so a parse failure comes back through
    // parse_error and the return values.
    explicit DuplicateAwareSax(JsonDocument& doc) : m_doc(doc), m_dom(doc.value, false) {}

    bool null() { return value_done(m_dom.null()); }
    bool boolean(bool v) { return value_done(m_dom.boolean(v)); }
    bool number_integer(json::number_integer_t v) { return value_done(m_dom.number_integer(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value_done(m_dom.number_unsigned(v)); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return value_done(m_dom.number_float(v, s));
    }
    bool string(json::string_t& v) { return value_done(m_dom.string(v)); }
    bool binary(json::binary_t& v) { return value_done(m_dom.binary(v)); }

    bool start_object(std::size_t n) {
        // The pointer is computed from the parent before the push; the root object gets the empty
        // pointer.
        m_frames.push_back(Frame{true, m_frames.size() < max_tracked_depth, pointer_of_next(), {}, {}, 0});
        return m_dom.start_object(n);
    }
    bool key(json::string_t& k) {
        auto& frame = m_frames.back();
        // insert fails from the second occurrence on; later repeats add the same pair, which the
        // set keeps once.
        if (frame.tracked && !frame.keys.insert(k).second)
            m_doc.duplicates.emplace(frame.pointer, k);
        if (frame.tracked)
            frame.current_key = k;
        return m_dom.key(k);
    }
    bool end_object() {
        // Popping first lets value_done advance the index of an enclosing array for the finished
        // container.
        m_frames.pop_back();
        return value_done(m_dom.end_object());
    }
    bool start_array(std::size_t n) {
        m_frames.push_back(Frame{false, m_frames.size() < max_tracked_depth, pointer_of_next(), {}, {}, 0});
        return m_dom.start_array(n);
    }
    bool end_array() {
        m_frames.pop_back();
        return value_done(m_dom.end_array());
    }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        m_error = ex.what();
        return m_dom.parse_error(position, last_token, ex);
    }

    const std::string& error() const { return m_error; }

  private:
    // Only the outer levels are watched: nothing deeper is ever read as a record, and building pointers
    // for every level of a deeply nested document would cost time quadratic in its depth.
    static constexpr std::size_t max_tracked_depth = 8;

    struct Frame {
        bool is_object;
        bool tracked;
        std::string pointer;
        std::set<std::string> keys;
        std::string current_key;
        std::size_t index;
    };

    // The pointer of the value about to start, from the container that holds it.
    std::string pointer_of_next() const {
        if (m_frames.empty())
            return {};
        const auto& f = m_frames.back();
        if (!f.tracked)
            return {};
        // An object at "/platforms" whose current key is "a/b" gives "/platforms/a~1b"; an array
        // at "/x" at index 2 gives "/x/2".
        return f.pointer + "/" + (f.is_object ? json_pointer_token(f.current_key) : std::to_string(f.index));
    }

    bool value_done(bool ok) {
        if (!m_frames.empty() && !m_frames.back().is_object)
            ++m_frames.back().index;
        return ok;
    }

    JsonDocument& m_doc;
    nlohmann::detail::json_sax_dom_parser<json> m_dom;
    std::vector<Frame> m_frames;
    std::string m_error;
};

} // namespace

// Escapes each character once, so "a~/b" becomes "a~0~1b" without the new "~" being escaped again.
std::string json_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

std::expected<JsonDocument, std::string> read_json(std::string_view text) {
    JsonDocument doc;
    DuplicateAwareSax sax(doc);
    bool ok =
        json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    if (!ok)
        return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return doc;
}

} // namespace updater
