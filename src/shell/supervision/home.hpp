// The home folder shared with the helper, and its preparation before every start.
#pragma once

#include "os/fd.hpp"
#include "platform/app.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace roza_mirok {

// The home folder, or the message to show. `MIROK_HOME` when set and not empty; else
// "Marrowkin" in the platform's data folder, to which an older "Roza Mirok" there is moved when
// only the older one exists.
std::expected<std::filesystem::path, std::string> resolve_home(const platform::App& app);
// The same with the data folder given: what resolve_home asks the platform for.
std::expected<std::filesystem::path, std::string>
resolve_home_in(const platform::Result<std::filesystem::path>& data_dir);

// Creates "work" (and the home folder itself) and creates or empties "helper.log"; returns the
// log, open for writing, or the message to show.
std::expected<os::Fd, std::string> prepare_home(const std::filesystem::path& home);

} // namespace roza_mirok
