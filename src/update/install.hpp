// Installing a downloaded update when the page asks for it.
#pragma once

#include "platform/app.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace roza_mirok::update {

// Finds the installed application tree that an install replaces.
using TreeLocator = std::function<std::expected<std::filesystem::path, std::string>()>;

// Installs the downloaded update and restarts into it, on the main thread; does not return when it
// succeeds. With no update waiting it does nothing. The update is taken out whatever happens; a
// failure goes to standard error and to the page as "failed".
void install_update(const platform::App& app);
// The same with the installed tree found by `locate` (the program's own tree in install_update(app)).
void install_update(const platform::App& app, const TreeLocator& locate);

} // namespace roza_mirok::update
