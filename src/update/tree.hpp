// The installed application tree (the folder above the bin/ folder of the running executable) and
// its replacement by the tree of an update package.
#pragma once

#include "platform/system.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace roza_mirok::update {

enum class Elevation {
    when_needed, // only when this process cannot write the tree or its parent folder
    always,
};

// How an install reaches the installed tree: values the program's main takes from the platform and
// hands down.
struct InstallSetup {
    // The installed tree of the running program, or why there is none.
    std::expected<std::filesystem::path, std::string> tree =
        std::unexpected(std::string("the installed application is unknown"));
    // Where the program lies in the tree and in a package.
    platform::system::TreeLayout layout;
    // The installed program: the privileged step runs it in its install mode.
    std::filesystem::path program;
    // What runs the program with administrator rights (pkexec on Linux), or a stand-in.
    std::string elevator;
    Elevation elevation = Elevation::when_needed;
};

// A verified update on its way to the privileged step: the announced version, the signature text of
// the manifest and the package bytes.
struct InstallRequest {
    std::string_view version;
    std::string_view signature;
    std::span<const std::uint8_t> package;
};

// Replaces the installed tree by the application folder of the package, which holds `version`, as
// this process. Refuses a tree whose folder the install did not make or that holds anything the
// install did not place there (update/record.hpp), and a tree or folder that others can change. Under
// the tree's install lock, it refuses a version that is not newer than the one the tree holds now,
// unpacks the package into a staging folder beside the tree, writes it to disk and exchanges it with
// the tree in one step, so that a failure or a crash at any point leaves the old tree or the new one,
// whole; what an earlier crash left beside the tree is removed first, and nothing made is left behind.
std::expected<void, std::string> replace_tree(std::span<const std::uint8_t> package, std::string_view version,
                                              const std::filesystem::path& tree,
                                              const platform::system::TreeLayout& layout);

// Replaces the tree on the road the setup calls for: as this process when it can write the tree and
// its parent folder, else through the installed program's install mode with administrator rights, which
// receives the request's bytes and trusts nothing else this process could change.
std::expected<void, std::string> install_package(const InstallRequest& request, const InstallSetup& setup);

} // namespace roza_mirok::update
