// The record that the install writes into the tree of what it placed there, and the checks an update
// makes with it: an update replaces the whole tree, so it replaces only a folder that the install made
// for the application and that holds nothing the application did not install.
//
// The record is text, one fact a line:
//   version 0.2.0             the version installed
//   folder own                the install made the tree's folder ("shared": the folder existed before)
//   entry bin/roza-mirok      every file and link the install placed, relative to the tree
#pragma once

#include "platform/system.hpp"

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace roza_mirok::update {

struct InstallRecord {
    std::string version;
    bool own_folder = false;
    std::set<std::string> entries; // "/"-separated, relative to the tree
    std::set<std::string> folders; // every folder above an entry

    // Whether the entry at `path` is one the install placed: listed, or a folder above one that is.
    bool accounts_for(const std::string& path, bool folder) const;
};

// Reads a record; refuses anything but the lines above, and entries that are not plain relative paths.
std::expected<InstallRecord, std::string> parse_record(std::string_view text);

// Reads the record of the installed tree and checks that the tree may be replaced: its folder is the
// application's own and it holds nothing the record does not account for (links are not followed).
std::expected<InstallRecord, std::string> check_installed_tree(const std::filesystem::path& tree,
                                                               const platform::system::TreeLayout& layout);

} // namespace roza_mirok::update
