// The update package: a gzip-compressed tar archive that holds one application folder, laid out as
// the installed tree (on Linux bin/roza-mirok, share/roza-mirok/, ...).
#pragma once

#include "platform/system.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roza_mirok::update {

// The components of an entry's path, without "." and empty components; refuses absolute paths and
// "..". The archive's own root ("./") gives no components.
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path);

// Checks every entry of the package, then unpacks its application folder as `destination`, which must
// not exist yet and whose parent must exist. Refused: anything but a readable gzip-compressed tar,
// entries outside one top-level folder, absolute paths, "..", links that point outside that folder,
// devices, pipes and sockets, and a folder without the layout's executable and resource folder.
// Set-id and sticky bits are dropped.
std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& destination,
                                                const platform::system::TreeLayout& layout);

} // namespace roza_mirok::update
