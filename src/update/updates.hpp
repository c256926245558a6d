// The update service's shared record.
#pragma once

#include "update/tree.hpp"
#include "updater/client.hpp"
#include "updater/settings.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace roza_mirok::update {

// An update that was downloaded and verified and waits to be installed: the update client's record of
// the release and the package bytes, whole.
struct DownloadedUpdate {
    updater::Update update;
    updater::Package package;
};

// Where every check takes the update client's settings from. The program hands down the compiled-in
// endpoint and key and this system's names; tests point the service at a server and a key of their
// own. Without one, checks fail: no endpoint is configured.
using SettingsSource = std::function<updater::Settings()>;

// Receives each "update: " line of the update service, whole and without its line feed; it is called
// from any thread. The program writes the lines to standard error; tests keep them.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line and a line feed to standard error in one write, so that the lines of checks that run
// at the same time do not interleave.
void write_to_standard_error(std::string_view line);

// Each field has a lock of its own. When two are taken, `downloaded_lock` comes first, then
// `notice_lock`; `settings_lock` is only ever held alone.
struct Updates {
    Updates() = default;
    explicit Updates(SettingsSource source, InstallSetup install_setup = {},
                     LineSink sink = write_to_standard_error)
        : settings(std::move(source)), install(std::move(install_setup)), lines(std::move(sink)) {}

    // Absent until a download succeeds; an install takes it out.
    std::mutex downloaded_lock;
    std::optional<DownloadedUpdate> downloaded;

    // The update-state text of the latest "ready" report; never cleared once set.
    std::mutex notice_lock;
    std::optional<std::string> notice;

    std::mutex settings_lock;
    SettingsSource settings;

    // How an install reaches the installed tree; set once when the record is made.
    const InstallSetup install;

    // Fixed when the record is made, so it is read without a lock.
    const LineSink lines = write_to_standard_error;
};

// The settings a check starts from now.
inline updater::Settings current_settings(Updates& updates) {
    SettingsSource source;
    {
        std::lock_guard lock(updates.settings_lock);
        source = updates.settings;
    }
    return source ? source() : updater::Settings{};
}

} // namespace roza_mirok::update
