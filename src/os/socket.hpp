// TCP connections to the loopback address.
#pragma once

#include "os/error.hpp"
#include "os/fd.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace os {

// Connects to 127.0.0.1 at the port; the socket is close-on-exec.
Result<Fd> connect_loopback(std::uint16_t port);
Result<> set_receive_timeout(int socket, std::chrono::milliseconds timeout);
// Sends all of data; never raises SIGPIPE.
Result<> send_all(int socket, std::string_view data);
// Receives until the buffer is full. The end of the stream before that is reported as an error
// (ECONNRESET); a receive timeout as EAGAIN.
Result<> receive_exact(int socket, std::span<char> buffer);

} // namespace os
