// Runs the helper output reader on arbitrary output and checks the log and the port announcement
// against the rules, line by line. The output reaches the reader in reads of a size the first byte
// picks (0: all at once), through a packet socket so that every write is exactly one read.
#include "shell/supervision/helper_output.hpp"
#include "text/utf8.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

struct Expected {
    std::string log;
    std::optional<roza_mirok::PortAnnouncement> announcement; // none: nothing announced
};

// The log and the announcement the rules give for this output, worked out line by line.
Expected expected_for(std::string_view output) {
    Expected out;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        std::string logged = text::to_utf8_lossy(line);
        if (!out.announcement)
            out.announcement = roza_mirok::find_port_announcement(logged);
        out.log += logged + "\n";
    }
    return out;
}

std::string read_back(int fd) {
    std::string text;
    char buffer[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The marker is also checked on its own, against the rules.
    if (auto found = roza_mirok::find_port_announcement(output); found && *found) {
        if (output.find(roza_mirok::port_marker) == std::string_view::npos)
            fail("a port from a line without the marker");
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        fail("socketpair");
    os::Fd reader_end(pair[0]);
    os::Fd writer_end(pair[1]);
    int log = ::memfd_create("helper.log", MFD_CLOEXEC);
    if (log < 0)
        fail("memfd_create");
    os::Fd log_fd(log);
    int log_copy = ::dup(log);

    std::thread writer([&, output]() mutable {
        while (!output.empty()) {
            std::string_view piece = output.substr(0, chunk);
            if (::send(writer_end.get(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(piece.size()))
                fail("send");
            output.remove_prefix(piece.size());
        }
        writer_end.reset();
    });
    auto [sender, receiver] = roza_mirok::make_channel<roza_mirok::PortAnnouncement>();
    roza_mirok::pump_helper_output(std::move(reader_end), std::move(log_fd), std::move(sender));
    writer.join();

    const Expected expected = expected_for(output);
    const std::string logged = read_back(log_copy);
    ::close(log_copy);
    if (logged != expected.log)
        fail("the log differs from the output's lines");
    auto outcome = receiver.receive_until(std::chrono::steady_clock::now());
    auto* sent = std::get_if<roza_mirok::PortAnnouncement>(&outcome);
    if (expected.announcement.has_value() != (sent != nullptr) || (sent && *sent != *expected.announcement))
        fail("the announcement differs from the marker line's");
    return 0;
}
