// What the update client needs to know: where to look, whom to trust, and what is running here.
#pragma once

#include <chrono>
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
    // A CA bundle to trust instead of the system's store; the program leaves it empty.
    std::optional<std::string> ca_file;
    // Upper bound of one whole transfer; zero means none, which is what the program uses. Tests set one so
    // that a broken server cannot hang them.
    std::chrono::milliseconds transfer_limit{0};
};

// The platform keys looked up in a manifest's "platforms", most specific first.
std::vector<std::string> platform_keys(const Settings& settings);

} // namespace updater
