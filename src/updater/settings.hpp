// What the update client needs to know: where to look, whom to trust, and what is running here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct Settings {
    std::vector<std::string> endpoints; // tried in this order
    std::string pubkey;                 // base64 of a minisign public-key file
    std::string current_version;        // the running version
    std::string target;                 // operating-system name, e.g. "linux"
    std::string arch;                   // processor name, e.g. "x86_64"
    std::string bundle_type;            // the kind of package installed, e.g. "app"
    // A CA bundle to trust instead of the system's store. The program leaves it empty, and then the
    // file named by CURL_CA_BUNDLE, when that is set, takes the store's place.
    std::optional<std::string> ca_file;
    // A request or download that receives nothing for this long fails. A transfer that keeps moving
    // has no bound.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
    // The largest release manifest and package the client takes in. A manifest is a few hundred bytes:
    // a version, a date, notes and for each system an address and a signature of about 400 characters;
    // 64 KiB leaves room for long notes and many systems. The package gets the bound that the install
    // mode puts on what it reads. Both keep what an update host can make the client hold in memory
    // within these sizes, whether or not it signs anything.
    std::uint64_t manifest_limit = 64 * 1024;
    std::uint64_t package_limit = std::uint64_t{1} << 30;
};

// The platform keys looked up in a manifest's "platforms", most specific first.
std::vector<std::string> platform_keys(const Settings& settings);

} // namespace updater
