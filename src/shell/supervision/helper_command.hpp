// The helper's command line and environment.
#pragma once

#include "platform/app.hpp"
#include "shell/supervision/login_shell.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roza_mirok {

struct HelperCommand {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};

// The development helper "helper/serve.py" of the resource folder, its links resolved: in an installed
// tree the copy installed with the program, in the build folder the link that the build made to the
// checkout's. The program itself names no checkout, so that it runs the same on any machine.
std::filesystem::path development_helper_script(const std::filesystem::path& resource_dir);

// The installed helper "helper/mirok-helper" of the resource folder when it is a regular file
// and `MIROK_HELPER` (given as its raw value, or none when unset) is not "python"; else
// python3 with the development helper. Without a resource folder there is no helper to run: the error
// is the reason the folder could not be found.
std::expected<HelperCommand, std::string>
helper_command(const platform::Result<std::filesystem::path>& resource_dir,
               std::optional<std::string_view> mirok_helper);

// The inherited environment with MIROK_HOME, MIROK_DESKTOP_SECRET, PATH and, when the login
// shell gave one, JAVA_HOME set. The own PATH is taken from `inherited`.
std::vector<std::string> helper_environment(std::vector<std::string> inherited,
                                            const std::filesystem::path& home, std::string_view secret,
                                            const ShellEnv& login);

} // namespace roza_mirok
