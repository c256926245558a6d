/*
 * Builds the platform keys as target-arch-bundle_type and then target-arch, such as
 * "linux-x86_64-app" and "linux-x86_64".
 */
#include "updater/settings.hpp"

namespace updater {

std::vector<std::string> platform_keys(const Settings& settings) {
    std::string base = settings.target + "-" + settings.arch;
    return {base + "-" + settings.bundle_type, base};
}

} // namespace updater
