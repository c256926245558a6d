#include "update/tree.hpp"

#include "platform/system.hpp"
#include "update/package.hpp"
#include "update/privileged.hpp"
#include "update/record.hpp"
#include "updater/version.hpp"

namespace roza_mirok::update {

namespace fs = std::filesystem;

namespace {

// The installed tree, links resolved, once it is known to be one that an update may replace.
std::expected<fs::path, std::string> existing_tree(const fs::path& where,
                                                   const platform::system::TreeLayout& layout) {
    std::error_code ec;
    const fs::path tree = fs::canonical(where, ec);
    if (ec)
        return std::unexpected("the installed application " + where.string() +
                               " cannot be found: " + ec.message());
    if (tree == tree.root_path())
        return std::unexpected(std::string("the root folder cannot be replaced by an update"));
    if (layout.executable.empty())
        return std::unexpected(std::string("the layout of the installed application is unknown"));
    const fs::path executable = tree / layout.executable;
    if (!fs::is_regular_file(executable, ec))
        return std::unexpected(
            tree.string() + " is not an installed application tree: " + executable.string() + " is missing");
    if (auto checked = check_installed_tree(tree, layout); !checked)
        return std::unexpected(checked.error());
    return tree;
}

std::unexpected<std::string> failure(const platform::Error& error) {
    return std::unexpected(error.message);
}

// The last line the privileged step wrote: its own account of what failed.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    auto newline = text.rfind('\n');
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

std::expected<void, std::string> replace_tree_elevated(const InstallRequest& request, const fs::path& tree,
                                                       const InstallSetup& setup) {
    // The prompt vouches for the program it names: a program the user could change is not run so.
    if (auto safe = platform::system::only_administrator_can_change(setup.program); !safe)
        return std::unexpected("the installed program cannot be run with administrator rights: " +
                               safe.error().message);
    const std::string runner =
        setup.elevator.empty() ? platform::system::elevation_program() : setup.elevator;
    auto run = platform::system::run_elevated(runner, setup.program, {std::string(install_mode_argument)},
                                              encode_install_request(request));
    if (!run)
        return failure(run.error());
    if (run->status == 0)
        return {};
    if (run->refused)
        return std::unexpected("administrator rights to replace " + tree.string() + " were not granted");
    std::string reason = last_line(run->errors);
    if (reason.empty())
        reason = "status " + std::to_string(run->status);
    return std::unexpected("replacing " + tree.string() + " with administrator rights failed: " + reason);
}

} // namespace

std::expected<void, std::string> replace_tree(std::span<const std::uint8_t> package, std::string_view version,
                                              const fs::path& where,
                                              const platform::system::TreeLayout& layout) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(where, ec);
    if (ec)
        return std::unexpected("the installed application " + where.string() +
                               " cannot be found: " + ec.message());
    // The install works by path beside the tree: nobody else may change it or its folder meanwhile.
    if (auto safe = platform::system::only_we_can_change(resolved); !safe)
        return std::unexpected("the installed application's folder is not safe to change: " +
                               safe.error().message + "; an update needs " + resolved.string() +
                               " and the folder that holds it to belong to the one who installs updates and "
                               "to be writable by nobody else: the administrator for a tree in a folder such "
                               "as /opt, you for a tree in a folder of your own");
    auto tree = existing_tree(resolved, layout);
    if (!tree)
        return std::unexpected(tree.error());
    auto staging = platform::system::Staging::make(*tree);
    if (!staging)
        return failure(staging.error());
    // Under the lock, against the tree in place now: an install that ran meanwhile may have put a newer
    // release there than the one this install was started from.
    auto installed = check_installed_tree(*tree, layout);
    if (!installed)
        return std::unexpected(installed.error());
    auto offered = updater::parse_version(version);
    auto current = updater::parse_version(installed->version);
    if (!offered)
        return std::unexpected("the update's version " + std::string(version) + " does not read");
    if (current && updater::compare(*offered, *current) <= 0)
        return std::unexpected("the update " + std::string(version) + " is not newer than the installed " +
                               installed->version);
    if (auto exchangeable = platform::system::check_exchange(staging->path()); !exchangeable)
        return failure(exchangeable.error());
    const fs::path fresh = staging->path() / "new";
    if (auto unpacked = unpack_package(package, fresh, layout, version); !unpacked)
        return unpacked;
    // The new tree is on disk (the unpack wrote it so); its entry in the staging folder goes too, so
    // that a crash leaves either tree whole, never a new one half written.
    if (auto synced = platform::system::sync_folder(staging->path()); !synced)
        return failure(synced.error());
    if (auto swapped = platform::system::exchange(fresh, *tree); !swapped)
        return failure(swapped.error());
    // The new tree is in place: a failure to make the exchange durable does not undo the install.
    (void)platform::system::sync_folder(tree->parent_path());
    // The old tree is in the staging folder now and goes with it.
    return {};
}

std::expected<void, std::string> install_package(const InstallRequest& request, const InstallSetup& setup) {
    if (!setup.tree)
        return std::unexpected(setup.tree.error());
    auto tree = existing_tree(*setup.tree, setup.layout);
    if (!tree)
        return std::unexpected(tree.error());
    const fs::path parent = tree->parent_path();
    if (setup.elevation == Elevation::when_needed) {
        // Moving the tree to another folder changes its own entry "..": both folders must be writable.
        if (platform::system::can_write(parent) && platform::system::can_write(*tree))
            return replace_tree(request.package, request.version, *tree, setup.layout);
        // The administrator's rights are never used on a program the user can change, and without them
        // the user cannot swap the tree in a folder that is not theirs.
        if (!platform::system::can_write(parent) && platform::system::ours_not_administrator(*tree))
            return std::unexpected(
                "updates cannot replace " + tree->string() + ": it belongs to you, but " + parent.string() +
                " does not, and a program you can change is never run with administrator rights; either "
                "let the administrator own it (sudo chown -R root:root " +
                tree->string() + ") or install the application into a new folder of your own, such as " +
                "~/apps/marrowkin");
    }
    return replace_tree_elevated(request, *tree, setup);
}

} // namespace roza_mirok::update
