// Answers the readiness probe with arbitrary replies from a server on 127.0.0.1 and checks the
// verdict: ready exactly when the reply's first 12 bytes arrive and begin with "HTTP/", after a
// request that is always the same; a shorter reply is asked for again until the deadline. The first
// byte picks the size of the server's writes. The probe's clock lets its pauses pass at once, so the
// verdict does not depend on how fast the machine is.
#include "shell/supervision/helper_start.hpp"
#include "support/manual_clock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// A server that answers every connection with the current reply, then closes it.
class Server {
  public:
    Server() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::uint16_t port() const { return m_port; }

    void set_reply(std::string reply, std::size_t chunk) {
        std::lock_guard lock(m_lock);
        m_reply = std::move(reply);
        m_chunk = chunk;
        m_connections = 0;
        m_bad_request.clear();
    }
    int connections() {
        std::lock_guard lock(m_lock);
        return m_connections;
    }
    std::string bad_request() {
        std::lock_guard lock(m_lock);
        return m_bad_request;
    }

  private:
    void serve() {
        const std::string expected =
            "GET /desktop HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n\r\n";
        for (;;) {
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[256];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string reply;
            std::size_t chunk;
            {
                std::lock_guard lock(m_lock);
                ++m_connections;
                if (request != expected)
                    m_bad_request = request;
                reply = m_reply;
                chunk = m_chunk;
            }
            for (std::size_t at = 0; at < reply.size(); at += chunk)
                if (::send(client, reply.data() + at, std::min(chunk, reply.size() - at), MSG_NOSIGNAL) < 0)
                    break;
            ::close(client);
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_lock;
    std::string m_reply;
    std::size_t m_chunk = 1;
    int m_connections = 0;
    std::string m_bad_request;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    server.set_reply(reply, chunk);

    static mirok_test::ManualClock clock;
    roza_mirok::StartTimings timings;
    timings.clock = &clock;
    timings.retry_pause = std::chrono::milliseconds(100);
    timings.ready_deadline = std::chrono::milliseconds(250); // three attempts
    const auto verdict = roza_mirok::probe_readiness(server.port(), timings);

    if (auto bad = server.bad_request(); !bad.empty())
        fail("unexpected readiness request: " + bad);
    const bool good = reply.size() >= 12 && reply.starts_with("HTTP/");
    if ((verdict == roza_mirok::Readiness::ready) != good)
        fail(std::string(good ? "not ready" : "ready") + " after the reply " + reply);
    const int attempts = reply.size() >= 12 ? 1 : 3;
    if (server.connections() != attempts)
        fail(std::to_string(server.connections()) + " attempts for the reply " + reply);
    return 0;
}
