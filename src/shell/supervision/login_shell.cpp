#include "shell/supervision/login_shell.hpp"

#include "os/io.hpp"
#include "os/process.hpp"
#include "shell/supervision/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>

namespace roza_mirok {

std::expected<std::string, std::string> new_secret() {
    auto file = os::open_file("/dev/urandom", O_RDONLY);
    if (!file)
        return std::unexpected("no random source: " + file.error().text());
    std::array<unsigned char, 32> bytes;
    std::size_t have = 0;
    while (have < bytes.size()) {
        auto n = os::read_some(file->get(),
                               std::span(reinterpret_cast<char*>(bytes.data()) + have, bytes.size() - have));
        if (!n)
            return std::unexpected("no random source: " + n.error().text());
        if (*n == 0)
            return std::unexpected(std::string("no random source: /dev/urandom ended early"));
        have += *n;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(64);
    for (unsigned char b : bytes) {
        secret += hex[b >> 4];
        secret += hex[b & 0xF];
    }
    return secret;
}

namespace {

// Waits until the output can be read (true) or the probe has given up (false).
bool wait_for_output(const os::Fd& output, const os::Fd& stop) {
    if (!stop)
        return true;
    for (;;) {
        pollfd entries[2] = {{output.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        int n = ::poll(entries, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true; // the read that follows reports the trouble
        if (entries[1].revents != 0)
            return false;
        if (entries[0].revents != 0)
            return true;
    }
}

} // namespace

void read_pipe_to_string(os::Fd output, Sender<ProbeOutput> sender, os::Fd stop, std::size_t limit) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        if (!wait_for_output(output, stop))
            return;
        auto n = os::read_some(output.get(), buffer);
        if (!n || *n == 0)
            break;
        if (*n > limit - bytes.size()) {
            // The output is closed as the reader returns: whatever still prints into it learns so.
            (void)sender.send(std::nullopt);
            return;
        }
        bytes.append(buffer, *n);
    }
    if (!is_valid_utf8(bytes))
        bytes.clear();
    (void)sender.send(std::move(bytes));
}

std::optional<std::string> shell_output_piece(const std::vector<std::string_view>& pieces,
                                              std::size_t index) {
    if (index >= pieces.size())
        return std::nullopt;
    std::string_view trimmed = trim_white_space(pieces[index]);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

ShellEnv parse_probe_output(std::string_view output) {
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t at = output.find(probe_marker);
        pieces.push_back(output.substr(0, at));
        if (at == std::string_view::npos)
            break;
        output.remove_prefix(at + probe_marker.size());
    }
    if (pieces.size() != 4)
        return {};
    return {shell_output_piece(pieces, 1), shell_output_piece(pieces, 2)};
}

namespace {

// How often the probe asks whether the login shell has ended when it has no process descriptor to
// wait on; each question is one waitpid that does not block.
constexpr auto end_poll = std::chrono::milliseconds(10);

// Waits until the login shell kept in `running` has ended or the clock reaches the deadline.
bool wait_for_end(SharedChild& running, const os::Fd& exit_watch, os::TimePoint deadline, os::Clock& clock) {
    if (exit_watch) {
        // Readable once the shell has ended, or the deadline passed; a failed wait asks as below.
        if (auto waited = clock.wait_for_fd(exit_watch.get(), POLLIN, deadline)) {
            auto ended = running.has_ended();
            return ended && *ended; // none: the exit event took it
        }
    }
    for (;;) {
        auto ended = running.has_ended();
        if (!ended || *ended)
            return ended.has_value();
        const auto now = clock.now();
        if (now >= deadline)
            return false;
        clock.sleep_until(std::min(now + end_poll, deadline));
    }
}

} // namespace

ShellEnv login_shell_env(const LoginShellProbe& probe) {
    std::string program = "/bin/zsh";
    if (const char* shell = std::getenv("SHELL"); shell && is_valid_utf8(shell))
        program = shell;

    os::SpawnRequest request;
    request.program = program;
    request.args = {"-ilc", std::string(probe_command)};
    request.env = os::current_environment();
    request.in = os::Stdio::null();
    request.out = os::Stdio::pipe();
    request.err = os::Stdio::null();
    auto child = os::spawn(request);
    if (!child)
        return {};
    os::Clock& clock = *probe.clock;
    const auto deadline = clock.now() + probe.bound;

    os::Fd output = std::move(child->stdout_r);
    os::Fd exit_watch = probe.exit_watch(*child);
    SharedChild own;
    SharedChild& running = probe.running ? *probe.running : own;
    if (!running.put(std::move(*child)))
        return {}; // the shell is ending
    // The reader stops when this end closes, as the probe returns. Without the pipe (no descriptor
    // left) it reads until the output ends.
    os::Fd stop_read, stop_write;
    if (auto stop = os::make_pipe()) {
        stop_read = std::move(stop->read);
        stop_write = std::move(stop->write);
    }
    auto [sender, receiver] = make_channel<ProbeOutput>();
    std::thread(read_pipe_to_string, std::move(output), std::move(sender), std::move(stop_read),
                probe_output_limit)
        .detach();

    auto outcome = receiver.receive_until(deadline, clock);
    auto* text = std::get_if<ProbeOutput>(&outcome);
    // The output can end long before the login shell does (a start-up file that closes it and
    // goes on): the shell gets the rest of the bound to end. Output past the limit fails the
    // probe at once.
    bool ended = text && *text && wait_for_end(running, exit_watch, deadline, clock);
    // Taken out, a login shell still running is killed and reaped.
    auto shell = running.take();
    if (!ended || !shell)
        return {};
    return parse_probe_output(**text);
}

} // namespace roza_mirok
