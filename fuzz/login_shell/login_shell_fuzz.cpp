// Reads arbitrary login-shell output through a pipe, as the probe does, and checks the values it
// gives: each trimmed, never empty, free of the marker, and none at all for output that is not
// UTF-8. The same bytes are then cut at the first three NUL bytes into what the shell printed before
// the probe, PATH, JAVA_HOME and what it printed after; wrapped in the probe's own format they must
// come back as the trimmed values. Output past the probe's limit gives nothing at all.
#include "os/io.hpp"
#include "shell/supervision/login_shell.hpp"
#include "shell/supervision/text.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace {

using roza_mirok::ShellEnv;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void check_value(const std::optional<std::string>& value) {
    if (!value)
        return;
    if (value->empty() || roza_mirok::trim_white_space(*value) != *value)
        fail("an untrimmed value: [" + *value + "]");
    if (value->find(roza_mirok::probe_marker) != std::string::npos)
        fail("a value holds the marker: " + *value);
}

roza_mirok::ProbeOutput through_pipe(std::string_view bytes) {
    // Past the limit the reader closes its end while the rest is still being written.
    static const bool no_sigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)no_sigpipe;
    auto pipe = os::make_pipe();
    if (!pipe)
        fail("pipe");
    auto [sender, receiver] = roza_mirok::make_channel<roza_mirok::ProbeOutput>();
    std::thread reader([output = std::move(pipe->read), sender = std::move(sender)]() mutable {
        roza_mirok::read_pipe_to_string(std::move(output), std::move(sender));
    });
    (void)os::write_all(pipe->write.get(), bytes);
    pipe->write.reset();
    reader.join();
    auto outcome = receiver.receive_until(std::chrono::steady_clock::now());
    auto* text = std::get_if<roza_mirok::ProbeOutput>(&outcome);
    if (!text)
        fail("the pipe reader sent nothing");
    return std::move(*text);
}

std::optional<std::string> trimmed(std::string_view text) {
    text = roza_mirok::trim_white_space(text);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const roza_mirok::ProbeOutput read = through_pipe(bytes);
    if (read.has_value() != (bytes.size() <= roza_mirok::probe_output_limit))
        fail("the pipe reader's limit is not where it should be");
    if (!read)
        return 0;
    const std::string& text = *read;
    if (text != (text::is_valid_utf8(bytes) ? bytes : std::string_view()))
        fail("the pipe reader changed the output");
    const ShellEnv env = roza_mirok::parse_probe_output(text);
    check_value(env.path);
    check_value(env.java_home);

    std::string_view parts[4];
    std::string_view rest = bytes;
    for (int i = 0; i < 3; ++i) {
        std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos)
            return 0;
        parts[i] = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
    }
    parts[3] = rest;
    for (auto part : parts)
        if (part.find(roza_mirok::probe_marker) != std::string_view::npos)
            return 0;
    const std::string marker(roza_mirok::probe_marker);
    const std::string output = std::string(parts[0]) + "\n" + marker + std::string(parts[1]) + marker +
                               std::string(parts[2]) + marker + std::string(parts[3]);
    // Marker pieces that only join across the inserted markers would change the cut; such inputs say nothing.
    std::size_t markers = 0;
    for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1))
        ++markers;
    if (markers != 3)
        return 0;
    const ShellEnv wrapped = roza_mirok::parse_probe_output(output);
    const ShellEnv expected{trimmed(parts[1]), trimmed(parts[2])};
    if (!(wrapped == expected))
        fail("the probe's values do not come back");
    return 0;
}
