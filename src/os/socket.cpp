#include "os/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace os {

Result<Fd> connect_loopback(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return last_error();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return socket;
        if (errno != EINTR)
            return last_error();
        // An interrupted connect goes on in the background; EINTR again would be wrong, so
        // wait for the result instead of calling connect a second time.
        // (Blocking sockets report it through SO_ERROR once writable.)
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(socket.get(), &writable);
        if (::select(socket.get() + 1, nullptr, &writable, nullptr, nullptr) < 0 && errno != EINTR)
            return last_error();
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return last_error();
        if (error != 0)
            return std::unexpected(Error{error});
        return socket;
    }
}

Result<> set_receive_timeout(int socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return last_error();
    return {};
}

Result<> send_all(int socket, std::string_view data) {
    while (!data.empty()) {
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

Result<> receive_exact(int socket, std::span<char> buffer) {
    std::size_t have = 0;
    while (have < buffer.size()) {
        ssize_t n = ::recv(socket, buffer.data() + have, buffer.size() - have, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (n == 0)
            return std::unexpected(Error{ECONNRESET});
        have += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace os
