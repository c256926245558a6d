#include "update/tree.hpp"

#include "platform/system.hpp"
#include "update/package.hpp"
#include "update/privileged.hpp"

namespace roza_mirok::update {

namespace fs = std::filesystem;

namespace {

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
    const fs::path bin = executable.parent_path();
    if (!fs::is_regular_file(executable, ec))
        return std::unexpected(
            tree.string() + " is not an installed application tree: " + executable.string() + " is missing");
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != executable.filename())
            return std::unexpected(tree.string() + " is shared with other programs (" + it->path().string() +
                                   "); it cannot be replaced by an update");
    }
    if (ec)
        return std::unexpected("could not read " + bin.string() + ": " + ec.message());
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

std::expected<void, std::string> replace_tree(std::span<const std::uint8_t> package, const fs::path& where,
                                              const platform::system::TreeLayout& layout) {
    auto tree = existing_tree(where, layout);
    if (!tree)
        return std::unexpected(tree.error());
    auto staging = platform::system::Staging::make(*tree);
    if (!staging)
        return failure(staging.error());
    const fs::path fresh = staging->path() / "new";
    if (auto unpacked = unpack_package(package, fresh, layout); !unpacked)
        return unpacked;
    // On disk before the swap, so that a crash leaves either tree whole, never a new one half written.
    if (auto synced = platform::system::sync_tree(fresh); !synced)
        return failure(synced.error());
    if (auto synced = platform::system::sync_folder(staging->path()); !synced)
        return failure(synced.error());
    if (auto swapped = platform::system::exchange(fresh, *tree, staging->path() / "old"); !swapped)
        return failure(swapped.error());
    // The new tree is in place: a failure to make the rename durable does not undo the install.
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
    // Moving the tree to another folder changes its own entry "..": both folders must be writable.
    if (setup.elevation == Elevation::when_needed && platform::system::can_write(tree->parent_path()) &&
        platform::system::can_write(*tree))
        return replace_tree(request.package, *tree, setup.layout);
    return replace_tree_elevated(request, *tree, setup);
}

} // namespace roza_mirok::update
