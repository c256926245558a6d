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
// devices, pipes and sockets, a folder without the layout's executable and resource folder, and a
// package without a record of its entries for `version` that lists every entry (update/record.hpp).
// Set-id and sticky bits and the write bits of group and others are dropped. A failure to write,
// close or sync anything fails the unpack; what was written stays for the caller to remove.
std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                const std::filesystem::path& destination,
                                                const platform::system::TreeLayout& layout,
                                                std::string_view version);

// Checks a package as it is to be published: as unpack_package checks it, and with no entry (a link
// aside) that its group or other users could write.
std::expected<void, std::string> check_release(std::span<const std::uint8_t> package,
                                               const platform::system::TreeLayout& layout,
                                               std::string_view version);

} // namespace roza_mirok::update
