#include "shell/supervision/helper_output.hpp"

#include "os/io.hpp"
#include "shell/supervision/text.hpp"

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace roza_mirok {

namespace {

// A decimal number from 0 to 65535 with an optional single leading "+". However many leading
// zeros there are, the value stops growing past 65535 at once.
PortAnnouncement parse_port(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<PortAnnouncement> find_port_announcement(std::string_view line) {
    std::size_t at = line.find(port_marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view text = line.substr(at + port_marker.size());
    text = text.substr(0, text.find(port_marker));
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return parse_port(text);
}

namespace {

class OutputReader {
  public:
    OutputReader(os::Fd log, Sender<PortAnnouncement> announce)
        : m_log(std::move(log)), m_announce(std::move(announce)) {
        m_batch.reserve(2 * buffer_size);
    }

    void run(int output) {
        std::vector<char> storage(buffer_size);
        std::span<char> buffer(storage);
        for (;;) {
            auto n = os::read_some(output, buffer);
            if (!n)
                break;
            if (*n == 0) {
                // The last line may lack its line feed; it keeps a final carriage return.
                if (!m_line.empty())
                    take_line(m_line);
                flush();
                break;
            }
            std::string_view chunk(buffer.data(), *n);
            // Line by line while the port is still looked for or a line is carried over.
            while (!m_sent || !m_line.empty()) {
                if (!take_first_line(chunk))
                    break;
            }
            if (m_sent && m_line.empty())
                take_complete_lines(chunk);
            m_line.append(chunk);
            // Every line completed by this read goes out now, in one write.
            flush();
        }
    }

  private:
    // As large as a pipe's default capacity: a fast helper is drained in one read per write.
    static constexpr std::size_t buffer_size = 65536;

    // Takes the chunk's first complete line, if it has one, and removes it from the chunk.
    bool take_first_line(std::string_view& chunk) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        if (!found)
            return false;
        std::size_t end = static_cast<const char*>(found) - chunk.data();
        std::string_view line = chunk.substr(0, end);
        if (line.ends_with('\r') || (line.empty() && m_line.ends_with('\r')))
            line = complete_with_cr_dropped(line);
        else if (!m_line.empty())
            line = (m_line.append(line), std::string_view(m_line));
        take_line(line);
        m_line.clear();
        chunk.remove_prefix(end + 1);
        return true;
    }

    // Takes every complete line of the chunk. Lines that need no change (valid UTF-8, no
    // carriage return) go to the log straight from the read buffer.
    void take_complete_lines(std::string_view& chunk) {
        const void* last = ::memrchr(chunk.data(), '\n', chunk.size());
        if (!last)
            return;
        std::size_t size = static_cast<const char*>(last) - chunk.data() + 1;
        std::string_view lines = chunk.substr(0, size);
        if (!std::memchr(lines.data(), '\r', lines.size()) && is_valid_utf8(lines)) {
            flush();
            (void)os::write_all(m_log.get(), lines);
            chunk.remove_prefix(size);
            return;
        }
        while (take_first_line(chunk)) {
        }
    }

    // The current line with its final carriage return removed.
    std::string_view complete_with_cr_dropped(std::string_view tail) {
        m_line.append(tail);
        m_line.pop_back();
        return m_line;
    }

    void take_line(std::string_view line) {
        std::size_t start = m_batch.size();
        if (is_valid_utf8(line))
            m_batch.append(line);
        else
            m_batch.append(to_utf8_lossy(line));
        std::string_view logged = std::string_view(m_batch).substr(start);
        if (!m_sent) {
            if (auto announcement = find_port_announcement(logged)) {
                m_batch.push_back('\n');
                // The marker line reaches the log before the port is announced.
                flush();
                (void)m_announce.send(*announcement);
                m_sent = true;
                return;
            }
        }
        m_batch.push_back('\n');
    }

    void flush() {
        if (m_batch.empty())
            return;
        (void)os::write_all(m_log.get(), m_batch); // a failed write loses the lines, not the reader
        m_batch.clear();
    }

    os::Fd m_log;
    Sender<PortAnnouncement> m_announce;
    std::string m_line;  // the line being assembled across reads
    std::string m_batch; // complete lines waiting for the next write
    bool m_sent = false;
};

} // namespace

void pump_helper_output(os::Fd output, os::Fd log, Sender<PortAnnouncement> announce) {
    OutputReader reader(std::move(log), std::move(announce));
    reader.run(output.get());
}

} // namespace roza_mirok
