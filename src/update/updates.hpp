// The update service's shared record.
#pragma once

#include "update/tree.hpp"
#include "updater/client.hpp"
#include "updater/settings.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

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

// Each field has a lock of its own. When two are taken, `downloaded_lock` comes first, then
// `notice_lock`; `settings_lock` is only ever held alone.
struct Updates {
    Updates() = default;
    explicit Updates(SettingsSource source, InstallSetup install_setup = {})
        : settings(std::move(source)), install(std::move(install_setup)) {}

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
