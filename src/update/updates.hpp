// The update service's shared record.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace roza_mirok::update {

// An update that was downloaded and verified and waits to be installed.
struct DownloadedUpdate {
    std::string version;               // the new version's text
    std::vector<std::uint8_t> package; // the verified package, whole
};

// Each field has a lock of its own. When both are taken, `downloaded_lock` comes first.
struct Updates {
    // Absent until a download succeeds; an install takes it out.
    std::mutex downloaded_lock;
    std::optional<DownloadedUpdate> downloaded;

    // The update-state text of the latest "ready" report; never cleared once set.
    std::mutex notice_lock;
    std::optional<std::string> notice;
};

} // namespace roza_mirok::update
