#include "shell/reveal.hpp"

#include <cstdlib>

namespace roza_mirok {

// A reveal request must look in the same home folder as the helper. Until the shell's own
// home-folder resolution is linked in here, this follows its first rule, MIROK_HOME when set and
// not empty, and otherwise the "Marrowkin" folder in the platform's data folder.
HomeFolder resolve_home_for_reveal(const platform::App& app) {
    if (const char* home = std::getenv("MIROK_HOME"); home && *home)
        return std::filesystem::path(home);
    auto data = app.data_dir();
    if (!data)
        return std::unexpected(data.error().message);
    return *data / "Marrowkin";
}

} // namespace roza_mirok
