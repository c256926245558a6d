/*
 * Builds the update tests' application and release fixtures. update_app registers an Updates
 * record, whose line callback appends to a shared recorder, and a setup hook that opens the main
 * window. TestApp starts that app and reads the recorder a batch at a time. Release writes a
 * package, signs it with its key, and publishes on its HTTPS server a manifest that points at it.
 */
#include "fixture.hpp"

#include "update/notices.hpp"

#include <gtest/gtest.h>

namespace update_test {

namespace {

platform::Builder update_app(roza_mirok::update::SettingsSource settings,
                             roza_mirok::update::InstallSetup install,
                             const std::shared_ptr<mirok_test::Recorder<std::string>>& lines) {
    platform::Builder builder;
    // The callback captures the shared pointer by value, so the recorder lives as long as the
    // Updates record that writes to it.
    builder.manage(std::make_shared<roza_mirok::update::Updates>(
        std::move(settings), std::move(install),
        [lines](std::string_view line) { lines->add(std::string(line)); }));
    // A window that cannot be created fails the setup with the platform's own error.
    builder.setup_hook([](platform::App& app) -> platform::Result<> {
        auto main = app.create_window(platform::WindowSettings{.label = "main", .page = "index.html"});
        if (!main)
            return std::unexpected(main.error());
        return {};
    });
    return builder;
}

} // namespace

TestApp::TestApp(roza_mirok::update::SettingsSource settings, roza_mirok::update::InstallSetup install)
    : RunningApp(update_app(std::move(settings), std::move(install), m_update_lines)) {
    // A constructor can report failure only by throwing, so a test never goes on with an app that
    // did not become ready.
    if (!ready())
        throw std::runtime_error("the testing platform did not become ready");
}

std::optional<std::string> TestApp::downloaded_version() {
    auto& u = updates();
    std::lock_guard lock(u.downloaded_lock);
    if (!u.downloaded)
        return std::nullopt;
    return u.downloaded->update.version;
}

std::vector<std::string> TestApp::take_lines() {
    auto lines = m_update_lines->items();
    // items() returns every line ever recorded. The prefix already taken is dropped and the count
    // advanced, so each line is returned exactly once.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(m_update_lines_taken));
    m_update_lines_taken += lines.size();
    return lines;
}

std::string state_script(std::string_view state, std::string_view version) {
    return roza_mirok::update::update_state_script(roza_mirok::update::update_state_text(state, version));
}

Release::Release() = default;

updater::Settings Release::settings() const {
    return test_settings({m_server.url("/download/latest.json")}, m_server.ca_file(), m_key.pubkey_text());
}

roza_mirok::update::SettingsSource Release::settings_source() const {
    return [settings = settings()] { return settings; };
}

void Release::publish(const std::string& version, const std::string& package, const std::string& signed_for) {
    m_package = package;
    const auto file = m_server.dir() / "roza-mirok.tar.gz";
    write_file(file, package);
    // The trusted comment names signed_for, not version, so a case can sign a package for a
    // different version than the manifest announces.
    m_signature = m_key.sign(file, "timestamp:1700000000\tfile:roza-mirok.tar.gz\tversion:" + signed_for);
    // The manifest offers the package under a single platform key, with the signature just made.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "fixes"},
        {"pub_date", "2024-05-01T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64-app", {{"url", m_server.url("/roza-mirok.tar.gz")}, {"signature", m_signature}}}}}};
    // The package route serves the file just written, so package() and the served bytes match.
    m_server.set_routes({{"/download/latest.json", {{"status", 200}, {"body", manifest.dump()}}},
                         {"/roza-mirok.tar.gz", {{"status", 200}, {"body_file", file.string()}}}});
}

void Release::set_manifest_route(const nlohmann::json& route) {
    m_server.set_routes({{"/download/latest.json", route}});
}

} // namespace update_test
