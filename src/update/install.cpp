#include "update/install.hpp"

#include "update/check.hpp"
#include "update/notices.hpp"
#include "update/tree.hpp"
#include "update/updates.hpp"

namespace roza_mirok::update {

void install_update(const platform::App& app) {
    auto& updates = app.state<Updates>();
    std::optional<DownloadedUpdate> taken;
    {
        std::lock_guard lock(updates.downloaded_lock);
        taken = std::exchange(updates.downloaded, std::nullopt);
    }
    if (!taken)
        return;

    // Verified again: the bytes have waited in memory since the download.
    auto installed = [&]() -> std::expected<void, std::string> {
        if (auto verified = updater::verify(taken->update, taken->package); !verified)
            return verified;
        const InstallRequest request{taken->update.version, taken->update.signature, taken->package};
        return install_package(request, updates.install);
    }();
    updater::Package().swap(taken->package);

    if (!installed) {
        write_update_line(app, "could not install: " + installed.error());
        report_update_state(app, "failed", "");
        return;
    }
    // Returns only when the restart failed. The new version is in place by now, so it starts with the
    // application's next start; the page is told that its request did not complete.
    platform::Error error = app.restart();
    write_update_line(app, "could not restart: " + error.message);
    report_update_state(app, "failed", "");
}

} // namespace roza_mirok::update
