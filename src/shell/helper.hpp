// The shell's shared record of the helper process.
#pragma once

#include "os/child.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace roza_mirok {

// Each field has a lock of its own; a lock is held only to copy, compare, replace or take out its
// field, and never two at once.
struct Helper {
    // The running helper, from the hand-over until the exit event takes it out.
    std::mutex child_lock;
    std::optional<os::Child> child;

    // "http://127.0.0.1:{port}", empty until the hand-over; set before `child`.
    std::mutex url_lock;
    std::string url;

    // A deep-link route waiting for the helper's page.
    std::mutex pending_lock;
    std::optional<std::string> pending;
};

} // namespace roza_mirok
