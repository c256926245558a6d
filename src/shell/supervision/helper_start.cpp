#include "shell/supervision/helper_start.hpp"

#include "os/io.hpp"
#include "os/process.hpp"
#include "os/socket.hpp"
#include "shell/supervision/channel.hpp"
#include "shell/supervision/hand_over.hpp"
#include "shell/supervision/helper.hpp"
#include "shell/supervision/helper_output.hpp"
#include "shell/supervision/home.hpp"
#include "shell/supervision/login_shell.hpp"
#include "shell/supervision/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace roza_mirok {

std::optional<std::string> readiness_attempt(std::uint16_t port, const StartTimings& timings) {
    os::Clock& clock = *timings.clock;
    // One bound for the whole attempt: a reply that trickles in must not hold it open.
    const auto deadline = clock.now() + timings.attempt_bound;
    auto socket = os::connect_loopback(port, deadline, clock);
    if (!socket)
        return std::nullopt;
    std::string request = "GET /desktop HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (!os::send_all(socket->get(), request))
        return std::nullopt;
    std::string reply(12, '\0');
    if (!os::receive_exact(socket->get(), reply, deadline, clock))
        return std::nullopt;
    return reply;
}

Readiness probe_readiness(std::uint16_t port, const StartTimings& timings) {
    os::Clock& clock = *timings.clock;
    const auto deadline = clock.now() + timings.ready_deadline;
    for (;;) {
        if (clock.now() >= deadline)
            return Readiness::not_answering;
        if (auto reply = readiness_attempt(port, timings))
            return reply->starts_with("HTTP/") ? Readiness::ready : Readiness::not_answering;
        clock.sleep_for(timings.retry_pause);
    }
}

std::expected<std::uint16_t, std::string> launch_helper(const HelperCommand& command,
                                                        std::vector<std::string> env, os::Fd log,
                                                        const StartTimings& timings, SharedChild& running) {
    os::SpawnRequest request;
    request.program = command.program;
    request.args = command.args;
    request.env = std::move(env);
    request.in = os::Stdio::pipe();
    request.out = os::Stdio::pipe();
    // The helper writes its standard error through its own descriptor of the log's open file,
    // so both streams share one file position.
    auto err = os::duplicate(log.get());
    if (!err)
        return std::unexpected(err.error().text());
    request.err = os::Stdio::from(err->get());
    auto spawned = os::spawn(request);
    err->reset();
    if (!spawned)
        return std::unexpected("The helper did not start: " + spawned.error().text());
    os::Fd output = std::move(spawned->stdout_r);
    if (!running.put(std::move(*spawned)))
        return std::unexpected(std::string(helper_did_not_start)); // the shell is ending

    auto [sender, receiver] = make_channel<PortAnnouncement>();
    try {
        std::thread(pump_helper_output, std::move(output), std::move(log), std::move(sender)).detach();
    } catch (...) {
        (void)running.take();
        throw;
    }

    os::Clock& clock = *timings.clock;
    auto outcome = receiver.receive_until(clock.now() + timings.port_wait, clock);
    auto* announcement = std::get_if<PortAnnouncement>(&outcome);
    if (!announcement || !*announcement) {
        (void)running.take(); // killed and reaped as it is let go of
        return std::unexpected(std::string(helper_did_not_start));
    }
    std::uint16_t port = **announcement;

    if (probe_readiness(port, timings) != Readiness::ready) {
        (void)running.take();
        return std::unexpected(std::string(helper_does_not_answer));
    }
    return port;
}

void start_helper(const platform::App& app, const StartTimings& timings) {
    os::Clock& clock = *timings.clock;
    const auto start = clock.now();
    auto& helper = app.state<Helper>();

    auto home = resolve_home(app);
    if (!home)
        return show_failure_page(app, home.error());
    auto log = prepare_home(*home);
    if (!log)
        return show_failure_page(app, log.error());

    auto secret = new_secret();
    if (!secret) {
        // Without a secret the helper cannot be trusted with the page; the start stops here and
        // the splash stays.
        std::fprintf(stderr, "%s\n", secret.error().c_str());
        return;
    }
    ShellEnv login = login_shell_env({timings.probe_wait, timings.clock, &helper.login_shell});

    const char* choice = std::getenv("MIROK_HELPER");
    auto command =
        helper_command(app.resource_dir(), choice ? std::optional<std::string_view>(choice) : std::nullopt);
    if (!command)
        return show_failure_page(app, "The helper did not start: " + command.error());
    auto env = helper_environment(os::current_environment(), *home, *secret, login);

    // From its spawn on the helper is kept in `Helper::child`, where the exit event stops it.
    auto port = launch_helper(*command, std::move(env), std::move(*log), timings, helper.child);
    if (!port)
        return show_failure_page(app, port.error());

    std::string base = "http://127.0.0.1:" + std::to_string(*port);
    {
        std::lock_guard lock(helper.url_lock);
        helper.url = base;
    }

    // The address is made of a port number and hexadecimal digits, so it always parses.
    std::string entry = base + "/desktop/enter?key=" + *secret;
    auto main = app.window("main");
    if (!main)
        return;
    clock.sleep_until(start + timings.earliest_navigation);
    (void)main->navigate(std::move(entry));
    watch_entry_page(app, clock.now() + timings.entry_page_wait, clock);
}

void run_helper_thread(platform::App app) {
    try {
        start_helper(app);
    } catch (const std::exception& e) {
        // A thread that cannot be started: the start stops with the splash still up.
        std::fprintf(stderr, "the helper start stopped: %s\n", e.what());
    }
}

} // namespace roza_mirok
