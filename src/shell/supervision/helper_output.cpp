#include "shell/supervision/helper_output.hpp"

#include "os/io.hpp"
#include "shell/supervision/text.hpp"

#include <cstring>
#include <string>

namespace roza_mirok {

std::optional<PortAnnouncement> find_port_announcement(std::string_view line) {
    std::size_t at = line.find(port_marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view text = line.substr(at + port_marker.size());
    text = text.substr(0, text.find(port_marker));
    while (text.ends_with('/'))
        text.remove_suffix(1);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.size() > 16)
        return PortAnnouncement();
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return PortAnnouncement();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return PortAnnouncement();
    }
    return PortAnnouncement(static_cast<std::uint16_t>(value));
}

namespace {

class OutputReader {
  public:
    OutputReader(os::Fd log, Sender<PortAnnouncement> announce)
        : m_log(std::move(log)), m_announce(std::move(announce)) {
        m_batch.reserve(2 * buffer_size);
    }

    void run(int output) {
        char buffer[buffer_size];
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
            std::string_view chunk(buffer, *n);
            while (const void* found = std::memchr(chunk.data(), '\n', chunk.size())) {
                std::size_t end = static_cast<const char*>(found) - chunk.data();
                std::string_view line = chunk.substr(0, end);
                if (line.ends_with('\r') || (line.empty() && m_line.ends_with('\r')))
                    line = complete_with_cr_dropped(line);
                else if (!m_line.empty())
                    line = (m_line.append(line), std::string_view(m_line));
                take_line(line);
                m_line.clear();
                chunk.remove_prefix(end + 1);
            }
            m_line.append(chunk);
            // Every line completed by this read goes out now, in one write.
            flush();
        }
    }

  private:
    static constexpr std::size_t buffer_size = 8192;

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
