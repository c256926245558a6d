#include "updater/settings.hpp"

#include <mirok/config.hpp>

#include <cctype>
#include <sys/utsname.h>

namespace updater {

Settings default_settings() {
    Settings s;
    for (auto endpoint : config::update_endpoints)
        s.endpoints.emplace_back(endpoint);
    s.pubkey = config::update_pubkey;
    s.current_version = config::version;
    struct utsname names {};
    if (uname(&names) == 0) {
        for (const char* c = names.sysname; *c; ++c)
            s.target += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        s.arch = names.machine;
    } else {
        s.target = "linux";
    }
    s.bundle_type = "app";
    return s;
}

std::vector<std::string> platform_keys(const Settings& settings) {
    std::string base = settings.target + "-" + settings.arch;
    return {base + "-" + settings.bundle_type, base};
}

} // namespace updater
