// The shell's shared record of the helper process.
#pragma once

#include "shell/supervision/entry_watch.hpp"
#include "shell/supervision/shared_child.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace roza_mirok {

// Each field has a lock of its own; a lock is held only to copy, compare, replace or take out its
// field, and never two at once.
struct Helper {
    // The helper, from its spawn until the exit event takes it out (or the start, when it fails).
    // Kept here before the hand-over too, so that quitting during the start stops it.
    SharedChild child;
    // The login shell while the probe runs, so that quitting then ends it.
    SharedChild login_shell;

    // "http://127.0.0.1:{port}", empty until the hand-over.
    std::mutex url_lock;
    std::string url;

    // A deep-link route waiting for the helper's page.
    std::mutex pending_lock;
    std::optional<std::string> pending;

    // Until the main window is revealed or the shell ends: the entry page's bound applies.
    EntryWatch entry;

    // The message of the failure page, once the helper's start has failed: shown again whenever
    // the embedded page loads anew, as a reload does.
    std::mutex failure_lock;
    std::optional<std::string> failure;
};

} // namespace roza_mirok
