// The program's entry point: the shell on the GTK platform, or the privileged step of an install.
// The operating system's facts are asked for here, once, and handed down as values.
#include "platform/gtk/gtk.hpp"
#include "platform/system.hpp"
#include "shell/context.hpp"
#include "shell/start.hpp"
#include "update/privileged.hpp"

#include <mirok/config.hpp>

#include <string_view>
#include <unistd.h>

namespace {

std::expected<std::filesystem::path, std::string>
installed_tree(const platform::Result<std::filesystem::path>& exe) {
    if (!exe)
        return std::unexpected(exe.error().message);
    auto tree = platform::system::installed_tree(*exe);
    if (!tree)
        return std::unexpected(tree.error().message);
    return *tree;
}

int install_mode() {
    return roza_mirok::update::run_install_mode(
        {std::string(config::update_pubkey), std::string(config::version),
         installed_tree(platform::system::executable()), platform::system::tree_layout(config::package_name)},
        STDIN_FILENO);
}

// The folder of the GTK backend's web-process extension: in the installed tree, or where the build
// puts it beside a program run from the build tree.
std::filesystem::path web_extensions(const platform::Result<std::filesystem::path>& exe,
                                     const std::expected<std::filesystem::path, std::string>& tree,
                                     const platform::system::TreeLayout& layout) {
    if (tree)
        return *tree / layout.web_extensions;
    if (exe)
        return exe->parent_path() / MIROK_BUILD_WEB_EXTENSIONS;
    return {};
}

int shell() {
    auto exe = platform::system::executable();
    auto tree = installed_tree(exe);
    const auto names = platform::system::names();
    const auto layout = platform::system::tree_layout(config::package_name);
    platform::gtk::Options options;
    options.web_extensions = web_extensions(exe, tree, layout);
    if (exe)
        options.executable = *exe;

    roza_mirok::UpdateSetup updates;
    updates.settings = [settings = roza_mirok::generated_update_settings(names.os, names.arch)] {
        return settings;
    };
    updates.install.tree = tree;
    updates.install.layout = layout;
    updates.install.program = exe ? *exe : std::filesystem::path();
    updates.install.elevator = platform::system::elevation_program();

    return roza_mirok::run_app(
        [&options](platform::Builder builder, platform::Context context) {
            return platform::gtk::build(std::move(builder), std::move(context), options);
        },
        [&] {
            platform::Context context = roza_mirok::generated_context();
            // A program run where it was built has no tree: the build puts its resource folder beside
            // it, holding links to what an install would copy.
            if (tree)
                context.resource_dir = *tree / layout.resources;
            else if (exe)
                context.resource_dir = exe->parent_path() / "resources";
            return context;
        },
        roza_mirok::default_background_threads(), std::move(updates));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == roza_mirok::update::install_mode_argument)
        return install_mode();
    return shell();
}
