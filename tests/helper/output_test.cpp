/*
 * Checks how helper output is read. find_port_announcement gives nothing for a line without the
 * lowercase marker, a default PortAnnouncement for a marker with no usable port, and otherwise the
 * port. pump_helper_output copies a pipe's lines into a log file and sends the first marker line's
 * result over a channel. pump runs it to the end of its input while another thread writes, then
 * takes what the channel holds without waiting.
 */
#include "shell/supervision/helper_output.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>

using namespace roza_mirok;
using namespace test_support;
using namespace mirok_test;

TEST(PortAnnouncement, ReadsTheTextAfterTheMarker) {
    struct Case {
        std::string line;
        std::optional<PortAnnouncement> expected;
    };
    // A marker line whose port cannot be read yields this default value; std::nullopt is only for
    // lines without the marker.
    const PortAnnouncement no_port;
    // Per this table, one plus sign may lead the digits. Leading zeros are dropped before the
    // range check, so 00080 reads as 80 and 65536 still fails behind twenty zeros. 65535 is the
    // largest port accepted.
    const Case cases[] = {
        {"listening on http://127.0.0.1:52731/", PortAnnouncement(52731)},
        {"http://127.0.0.1:52731//", PortAnnouncement(52731)},
        {"http://127.0.0.1:52731", PortAnnouncement(52731)},
        {"http://127.0.0.1:52731/desktop", no_port},
        {"http://127.0.0.1:52731 ", no_port},
        {"at the end http://127.0.0.1:", no_port},
        {"http://127.0.0.1:-52731", no_port},
        {"http://127.0.0.1:70000", no_port},
        {"http://127.0.0.1:65535", PortAnnouncement(65535)},
        {"http://127.0.0.1:+52731", PortAnnouncement(52731)},
        {"http://127.0.0.1:++52731", no_port},
        {"http://127.0.0.1:+", no_port},
        {"http://127.0.0.1:0", PortAnnouncement(0)},
        {"http://127.0.0.1:00080", PortAnnouncement(80)},
        {"http://127.0.0.1:99999999999999999999", no_port},
        // Leading zeros, however many, do not make a port too long.
        {"http://127.0.0.1:0000000000000000000052731/", PortAnnouncement(52731)},
        {"http://127.0.0.1:+0000000000000000000000000000000000000000000000000000000000000",
         PortAnnouncement(0)},
        {"http://127.0.0.1:0000000000000000000065536/", no_port},
        {"http://127.0.0.1:1234 x http://127.0.0.1:5678/", no_port},
        {"http://127.0.0.1:1234/http://127.0.0.1:5678", PortAnnouncement(1234)},
        {"HTTP://127.0.0.1:52731/", std::nullopt},
        {"no marker here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_port_announcement(c.line), c.expected) << c.line;
}

namespace {

struct PumpRun {
    std::string log;
    // The channel's outcome: the announcement sent, or Disconnected when the sender went away with
    // nothing sent.
    std::variant<PortAnnouncement, TimedOut, Disconnected> announcement;
};

// Feeds the bytes through a real pipe into the reader and returns what the log holds and what
// was announced.
PumpRun pump(std::string_view written) {
    TempFolder dir;
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The writer has its own thread because inputs such as the 100000-byte lines below can exceed
    // what the pipe holds. Writing all of it before reading would block for good.
    std::thread writer([fd = fds[1], written] {
        std::size_t done = 0;
        while (done < written.size()) {
            ssize_t n = ::write(fd, written.data() + done, written.size() - done);
            // On an error it stops early; the close that follows always gives the reader end of
            // file.
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    auto log_path = dir.path() / "helper.log";
    os::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    auto [sender, receiver] = make_channel<PortAnnouncement>();
    pump_helper_output(os::Fd(fds[0]), std::move(log), std::move(sender));
    writer.join();
    // A deadline of now means no wait. The sender was moved into the pump, so the channel either
    // holds an announcement or reports Disconnected.
    return {read_file(log_path), receiver.receive_until(std::chrono::steady_clock::now())};
}

} // namespace

TEST(PumpHelperOutput, LogsEveryLineAndAnnouncesTheFirstMarkerLine) {
    struct Case {
        std::string name;
        std::string written;
        std::string log;
        std::optional<PortAnnouncement> announced; // none: the channel disconnects
    };
    // The UTF-8 encoding of U+FFFD, the replacement character that each invalid byte in these
    // cases becomes in the log.
    const std::string fffd = "\xEF\xBF\xBD";
    // A carriage return right before a line feed is dropped, so b\r\r\n logs as b\r\n, and a last
    // line without a line feed gets one. Only the first marker line is announced, even when it
    // yields no port, as with :1/x and the mended :9/ line.
    const Case cases[] = {
        {"lines before", "starting\n\nhttp://127.0.0.1:52731/\nafter\n",
         "starting\n\nhttp://127.0.0.1:52731/\nafter\n", PortAnnouncement(52731)},
        {"crlf", "a\r\nhttp://127.0.0.1:4242/\r\nb\r\r\n", "a\nhttp://127.0.0.1:4242/\nb\r\n",
         PortAnnouncement(4242)},
        {"no final line feed", "x\nhttp://127.0.0.1:8080", "x\nhttp://127.0.0.1:8080\n",
         PortAnnouncement(8080)},
        {"final carriage return stays", "a\r", "a\r\n", std::nullopt},
        {"second marker only logged", "http://127.0.0.1:1/x\nhttp://127.0.0.1:2/\n",
         "http://127.0.0.1:1/x\nhttp://127.0.0.1:2/\n", PortAnnouncement()},
        {"capital marker", "HTTP://127.0.0.1:5/\n", "HTTP://127.0.0.1:5/\n", std::nullopt},
        {"no marker", "one\ntwo\n", "one\ntwo\n", std::nullopt},
        {"nothing", "", "", std::nullopt},
        {"invalid utf-8 mended and read on", "bad \xFF\xFE line\nhttp://127.0.0.1:9/\xC3\nlater\n",
         "bad " + fffd + fffd + " line\nhttp://127.0.0.1:9/" + fffd + "\nlater\n", PortAnnouncement()},
        {"invalid utf-8 before a good marker", "\xC0\nhttp://127.0.0.1:9/\n",
         fffd + "\nhttp://127.0.0.1:9/\n", PortAnnouncement(9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = pump(c.written);
        EXPECT_EQ(run.log, c.log);
        if (c.announced) {
            ASSERT_TRUE(std::holds_alternative<PortAnnouncement>(run.announcement));
            EXPECT_EQ(std::get<PortAnnouncement>(run.announcement), *c.announced);
        } else {
            EXPECT_TRUE(std::holds_alternative<Disconnected>(run.announcement));
        }
    }
}

TEST(PumpHelperOutput, LinesLongerThanTheBufferAndSplitTerminatorsSurvive) {
    // Each 100000-byte line is assembled across several reads, and the carriage return after the
    // first may arrive apart from its line feed.
    std::string long_line(100000, 'x');
    std::string written = long_line + "\r";
    written += "\n" + long_line + "http://127.0.0.1:77\n";
    auto run = pump(written);
    EXPECT_EQ(run.log, long_line + "\n" + long_line + "http://127.0.0.1:77\n");
    EXPECT_EQ(std::get<PortAnnouncement>(run.announcement), PortAnnouncement(77));

    // A carriage return at the very end of one read and the line feed at the start of the next.
    std::string edge(65535, 'y');
    // 65535 bytes of y plus the carriage return make 65536 bytes, so a 64 KiB read ends exactly on
    // the carriage return.
    edge += "\r\nz\n";
    EXPECT_EQ(pump(edge).log, std::string(65535, 'y') + "\nz\n");
}

TEST(PumpHelperOutput, EachLineReachesTheLogAsSoonAsItIsComplete) {
    TempFolder dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto log_path = dir.path() / "helper.log";
    os::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    auto [sender, receiver] = make_channel<PortAnnouncement>();
    std::thread reader(pump_helper_output, os::Fd(fds[0]), std::move(log), std::move(sender));

    // sec has no line feed yet, so only first\n may reach the log, and it must get there while the
    // input is still open.
    ASSERT_EQ(::write(fds[1], "first\nsec", 9), 9);
    EXPECT_TRUE(eventually([&] { return read_file(log_path) == "first\n"; }));
    ASSERT_EQ(::write(fds[1], "ond\nhttp://127.0.0.1:5/\n", 24), 24);
    auto got = receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(std::holds_alternative<PortAnnouncement>(got));
    // The marker line is in the log before the port is announced.
    EXPECT_EQ(read_file(log_path), "first\nsecond\nhttp://127.0.0.1:5/\n");
    ::close(fds[1]);
    // The close just above gives the pump end of file, which lets this join return.
    reader.join();
}

TEST(PumpHelperOutput, ALostReceiverDoesNotStopTheLog) {
    TempFolder dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto log_path = dir.path() / "helper.log";
    os::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    auto channel = make_channel<PortAnnouncement>();
    { auto gone = std::move(channel.second); }
    std::string text = "http://127.0.0.1:5/\nmore\n";
    // The text is small enough to sit in the pipe, so the test writes it and closes the write end
    // before the pump reads on this same thread.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    pump_helper_output(os::Fd(fds[0]), std::move(log), std::move(channel.first));
    EXPECT_EQ(read_file(log_path), text);
}
