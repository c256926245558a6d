#include "update/check.hpp"

#include "update/notices.hpp"
#include "update/updates.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace roza_mirok::update {

void write_to_standard_error(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

void write_update_line(const platform::App& app, std::string_view text) {
    std::string line = "update: ";
    line += text;
    app.state<Updates>().lines(line);
}

namespace {

void report_failure(const platform::App& app, CheckKind kind) {
    if (kind == CheckKind::manual)
        report_update_state(app, "failed", "");
}

} // namespace

void check_for_update(const platform::App& app, CheckKind kind) {
    auto& updates = app.state<Updates>();
    {
        // An update already waiting is announced again under its lock, so that an install cannot
        // take it out between the look and the report.
        std::lock_guard lock(updates.downloaded_lock);
        if (updates.downloaded) {
            report_update_state(app, "ready", updates.downloaded->update.version);
            return;
        }
    }

    std::optional<updater::Update> found;
    {
        auto client = updater::Client::make(current_settings(updates));
        if (!client) {
            write_update_line(app, "could not check: " + client.error());
            report_failure(app, kind);
            return;
        }
        auto checked = client->check();
        if (!checked) {
            write_update_line(app, "could not check: " + checked.error());
            report_failure(app, kind);
            return;
        }
        if (!*checked) {
            write_update_line(app, "this is the newest");
            if (kind == CheckKind::manual)
                report_update_state(app, "current", "");
            return;
        }
        found = std::move(**checked);
    } // the client is released before the download starts

    auto package = updater::download(
        *found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!package) {
        write_update_line(app, "download failed: " + package.error());
        report_failure(app, kind);
        return;
    }

    const std::string version = found->version;
    write_update_line(app, version + " downloaded, waiting for a restart");
    std::optional<DownloadedUpdate> replaced;
    {
        std::lock_guard lock(updates.downloaded_lock);
        replaced =
            std::exchange(updates.downloaded, DownloadedUpdate{std::move(*found), std::move(*package)});
    }
    // A pair that another check stored meanwhile is released here, outside the lock.
    replaced.reset();
    report_update_state(app, "ready", version);
}

void run_update_check(const platform::App& app, CheckKind kind) {
    // The update client blocks the calling thread while it waits, so the check simply runs here.
    check_for_update(app, kind);
}

} // namespace roza_mirok::update
