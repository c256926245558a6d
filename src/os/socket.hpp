// TCP connections to the loopback address.
#pragma once

#include "os/clock.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace os {

// Connects to 127.0.0.1 at the port; the socket is close-on-exec and blocking.
Result<Fd> connect_loopback(std::uint16_t port);
// The same, given up when the clock reaches the deadline (ETIMEDOUT), as a connection to a
// listener whose queue is full would otherwise wait for minutes. The socket is non-blocking.
Result<Fd> connect_loopback(std::uint16_t port, TimePoint deadline, Clock& clock);
// Sends all of data; never raises SIGPIPE.
Result<> send_all(int socket, std::string_view data);
// Receives until the buffer is full or the clock reaches the deadline, however the bytes trickle
// in. The end of the stream before that is reported as ECONNRESET, the deadline as ETIMEDOUT.
Result<> receive_exact(int socket, std::span<char> buffer, TimePoint deadline, Clock& clock);

} // namespace os
