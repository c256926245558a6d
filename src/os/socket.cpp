#include "os/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace os {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Both fields are stored in network byte order: port 8080 goes in as htons(8080), and the
    // loopback address likewise goes through htonl.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The outcome of a connect that is going on in the background, once the socket is writable.
Result<> connect_result(int socket) {
    // SO_ERROR gives the outcome of the connect that has finished, such as ECONNREFUSED; zero
    // means the connection is up.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return last_error();
    if (error != 0)
        return std::unexpected(Error{error});
    return {};
}

} // namespace

Result<Fd> connect_loopback(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return last_error();
    sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return socket;
    if (errno != EINTR)
        return last_error();
    // An interrupted connect goes on in the background; calling connect again would be wrong, so
    // wait for its result.
    pollfd entry{socket.get(), POLLOUT, 0};
    // No timeout here; only a signal restarts the poll, and any other poll error ends the attempt.
    while (::poll(&entry, 1, -1) < 0)
        if (errno != EINTR)
            return last_error();
    if (auto done = connect_result(socket.get()); !done)
        return std::unexpected(done.error());
    return socket;
}

Result<Fd> connect_loopback(std::uint16_t port, TimePoint deadline, Clock& clock) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return last_error();
    sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return socket;
    // EINPROGRESS is the normal answer of a non-blocking connect, and an interrupted one also goes
    // on, so both cases wait for writability.
    if (errno != EINPROGRESS && errno != EINTR)
        return last_error();
    auto writable = clock.wait_for_fd(socket.get(), POLLOUT, deadline);
    if (!writable)
        return std::unexpected(writable.error());
    // A false answer from wait_for_fd means the deadline came before the socket became writable.
    if (!*writable)
        return std::unexpected(Error{ETIMEDOUT});
    if (auto done = connect_result(socket.get()); !done)
        return std::unexpected(done.error());
    return socket;
}

Result<> send_all(int socket, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error. A short send leaves the rest for
        // the next round: with 10 of 25 bytes sent, the prefix is dropped and the loop retries the
        // other 15.
        ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (n == 0)
            return std::unexpected(Error{EPIPE});
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> receive_exact(int socket, std::span<char> buffer, TimePoint deadline, Clock& clock) {
    std::size_t have = 0;
    while (have < buffer.size()) {
        auto readable = clock.wait_for_fd(socket, POLLIN, deadline);
        if (!readable)
            return std::unexpected(readable.error());
        if (!*readable)
            return std::unexpected(Error{ETIMEDOUT});
        // MSG_DONTWAIT means a readiness report that finds no data yet (EAGAIN) cannot block past
        // the deadline; the loop goes back to waiting instead.
        ssize_t n = ::recv(socket, buffer.data() + have, buffer.size() - have, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return last_error();
        }
        // A zero return is the peer's orderly end of stream, arriving before the buffer was full.
        if (n == 0)
            return std::unexpected(Error{ECONNRESET});
        have += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace os
