// The privileged step of an install: the installed program, run with administrator rights as
// `roza-mirok --install-update`, replaces its own tree by a signed package it receives on its
// standard input. It trusts none of what the unprivileged program could change: it verifies the
// bytes again with its own compiled-in key, derives the tree from its own executable, unpacks into
// a folder only it can enter, and installs no set-user-id bit and no device.
#pragma once

#include "update/tree.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace roza_mirok::update {

inline constexpr std::string_view install_mode_argument = "--install-update";

// What the install mode is handed by the program's main: the compiled-in key and version, the tree
// that holds the running executable, and the tree's layout.
struct InstallModeSetup {
    std::string pubkey;
    std::string running_version;
    std::expected<std::filesystem::path, std::string> tree;
    platform::system::TreeLayout layout;
};

// The bytes of the request as the install mode reads them: a line with the three lengths, then the
// version, the signature text and the package.
std::string encode_install_request(const InstallRequest& request);
// Reads a request; the views point into `bytes`.
std::expected<InstallRequest, std::string> decode_install_request(std::string_view bytes);

// Runs the install mode on the request read from `input`: 0 when the tree was replaced, else 1 with
// the reason as the last line on standard error.
int run_install_mode(const InstallModeSetup& setup, int input);

} // namespace roza_mirok::update
