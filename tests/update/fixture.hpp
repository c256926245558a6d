// An application on the testing platform with the update service's shared record and a "main"
// window, running its main thread on a thread of the test; and a release published on a loopback
// HTTPS server.
#pragma once

#include "platform/testing/testing.hpp"
#include "support.hpp"
#include "support/recorder.hpp"
#include "support/running_app.hpp"
#include "update/updates.hpp"

#include <mutex>

namespace update_test {

using namespace updater_test;

// The record of the update service's lines comes first, so that the application can be built with it.
struct UpdateLines {
    std::shared_ptr<mirok_test::Recorder<std::string>> m_update_lines =
        std::make_shared<mirok_test::Recorder<std::string>>();
};

class TestApp : private UpdateLines, public mirok_test::RunningApp {
  public:
    explicit TestApp(roza_mirok::update::SettingsSource settings,
                     roza_mirok::update::InstallSetup install = {});

    roza_mirok::update::Updates& updates() { return app().state<roza_mirok::update::Updates>(); }

    // The downloaded update's version, or none.
    std::optional<std::string> downloaded_version();
    // The "update: " lines written since the last call, oldest first.
    std::vector<std::string> take_lines();

  private:
    std::size_t m_update_lines_taken = 0;
};

// The update-state script the page receives.
std::string state_script(std::string_view state, std::string_view version);

// A release on the server: "/download/latest.json" names the version and a package signed for it.
class Release {
  public:
    Release();
    HttpsServer& server() { return m_server; }
    const MinisignKey& key() const { return m_key; }
    updater::Settings settings() const;
    roza_mirok::update::SettingsSource settings_source() const;

    // Publishes package bytes (written to a file and signed for `signed_for`) under the manifest
    // version `version`.
    void publish(const std::string& version, const std::string& package, const std::string& signed_for);
    // Publishes a manifest route of the server's own choosing.
    void set_manifest_route(const nlohmann::json& route);
    std::size_t requests() const { return m_server.requests().size(); }
    const std::string& package() const { return m_package; }
    const std::string& signature() const { return m_signature; }

  private:
    HttpsServer m_server;
    MinisignKey m_key;
    std::string m_package;
    std::string m_signature;
};

} // namespace update_test
