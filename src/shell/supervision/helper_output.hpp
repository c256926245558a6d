// The reader of the helper's standard output: copies every line into "helper.log" and learns
// the helper's port from the first line that holds the port marker.
#pragma once

#include "os/fd.hpp"
#include "shell/supervision/channel.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace roza_mirok {

inline constexpr std::string_view port_marker = "http://127.0.0.1:";

// What the reader announces: a port, or none when the marker's line holds no port.
using PortAnnouncement = std::optional<std::uint16_t>;

// None when the line does not hold the marker; otherwise the announcement the line makes: the
// text after the first marker, up to the next one or the end, less every trailing "/", read as a
// decimal number from 0 to 65535 with an optional single leading "+".
std::optional<PortAnnouncement> find_port_announcement(std::string_view line);

// Body of the output reader thread; returns when the helper's output ends or cannot be read.
// Lines go to the log as soon as they are complete, each ended by one line feed (a carriage
// return before the line feed is dropped). A line that is not valid UTF-8 is logged with U+FFFD
// in place of each ill-formed sequence, so that the helper's later output is neither lost nor
// blocked.
void pump_helper_output(os::Fd output, os::Fd log, Sender<PortAnnouncement> announce);

} // namespace roza_mirok
