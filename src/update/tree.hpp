// The installed application tree (the folder above the bin/ folder of the running executable) and
// its replacement by the tree of an update package.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace roza_mirok::update {

// The installed tree of the running program: the parent of the bin/ folder that holds its executable.
std::expected<std::filesystem::path, std::string> installed_tree_of_running_program();

// Replaces the installed tree by the application folder of the package. The package is unpacked
// beside the tree and swapped in with renames, so a failure at any point leaves the old tree as it
// was. When the tree's parent folder is not writable, the swap runs with administrator rights through
// pkexec. Refuses a tree whose bin/ folder holds other programs than this one: that is a shared
// prefix such as /usr, which a swap would take from everything else installed there.
std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 const std::filesystem::path& tree);

} // namespace roza_mirok::update
