// The update client: asks the update endpoints for a newer release, downloads its package and verifies it.
//
// Everything here blocks the calling thread; the caller chooses the thread.
#pragma once

#include "updater/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace updater {

// A release newer than the running version, as found by Client::check.
struct Update {
    std::string version;         // the new version in normal form, without any leading "v"
    std::string current_version; // the version it was compared against
    std::string download_url;
    std::string signature; // base64 of the minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    nlohmann::json manifest;
    Settings settings; // what the download and the verification need once the client is gone
};

using Package = std::vector<std::uint8_t>;

// Called for every chunk of the package with its length and the announced total length, if any.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Called once when the whole body has arrived, before it is verified.
using FinishCallback = std::function<void()>;

class Client {
  public:
    // Refuses settings without an endpoint or with an endpoint that is not https.
    static std::expected<Client, std::string> make(Settings settings);

    // No update (std::nullopt) when the newest release is not newer or an endpoint answered 204.
    std::expected<std::optional<Update>, std::string> check() const;

    const Settings& settings() const { return m_settings; }

  private:
    explicit Client(Settings settings) : m_settings(std::move(settings)) {}
    Settings m_settings;
};

// Fetches the package whole into memory and hands it back only once it verifies.
std::expected<Package, std::string> download(const Update& update, const ChunkCallback& on_chunk = {},
                                             const FinishCallback& on_finish = {});

// Verifies package bytes against the update's signature and the configured public key; used by the download
// and again before an install.
std::expected<void, std::string> verify(const Update& update, std::span<const std::uint8_t> package);

} // namespace updater
