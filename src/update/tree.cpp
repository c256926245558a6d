#include "update/tree.hpp"

#include "os/error.hpp"
#include "os/process.hpp"
#include "update/package.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace roza_mirok::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view executable_name = "roza-mirok";

std::unexpected<std::string> os_failure(const std::string& what, int code) {
    return std::unexpected(what + ": " + os::error_text(code));
}

// A folder of our own that is removed, with whatever it holds, when it goes out of scope.
class ScratchFolder {
  public:
    static std::expected<ScratchFolder, std::string> make(const fs::path& beside, std::string_view prefix) {
        std::string pattern = (beside / (std::string(prefix) + "XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            return os_failure("could not make a folder for the update in " + beside.string(), errno);
        return ScratchFolder(pattern);
    }
    ScratchFolder(ScratchFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        if (!m_path.empty()) {
            std::error_code ignored;
            fs::remove_all(m_path, ignored);
        }
    }
    const fs::path& path() const { return m_path; }

  private:
    explicit ScratchFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

std::expected<void, std::string> check_tree_is_ours(const fs::path& tree) {
    const fs::path bin = tree / "bin";
    std::error_code ec;
    if (!fs::is_regular_file(bin / executable_name, ec))
        return std::unexpected(tree.string() + " is not an installed application tree: " +
                               (bin / executable_name).string() + " is missing");
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != executable_name)
            return std::unexpected(tree.string() + " is shared with other programs (" + it->path().string() +
                                   "); it cannot be replaced by an update");
    }
    if (ec)
        return std::unexpected("could not read " + bin.string() + ": " + ec.message());
    return {};
}

// Puts `fresh` in the place of `tree` and the old tree at `fresh`'s place: atomically where the file
// system can exchange two names, else with two renames, the first undone when the second fails.
std::expected<void, std::string> swap_in(const fs::path& fresh, const fs::path& tree, const fs::path& aside) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return os_failure("could not put the new application in place of " + tree.string(), errno);
    if (rename(tree.c_str(), aside.c_str()) != 0)
        return os_failure("could not move the old application " + tree.string() + " aside", errno);
    if (rename(fresh.c_str(), tree.c_str()) != 0) {
        int code = errno;
        if (rename(aside.c_str(), tree.c_str()) != 0)
            return os_failure("could not put the new application in place, and the old one stays at " +
                                  aside.string() + " instead of " + tree.string(),
                              code);
        return os_failure("could not put the new application in place of " + tree.string(), code);
    }
    return {};
}

// The same swap as root. The paths travel as arguments of the script, never inside its text.
constexpr const char* elevated_swap_script = R"(set -eu
fresh=$1
tree=$2
parent=$(dirname -- "$tree")
stage=$(mktemp -d -- "$parent/.roza-mirok-update-XXXXXX")
trap 'rm -rf -- "$stage"' EXIT
cp -R --preserve=mode,timestamps -- "$fresh" "$stage/new"
mv -T -- "$tree" "$stage/old"
if ! mv -T -- "$stage/new" "$tree"; then
  mv -T -- "$stage/old" "$tree"
  exit 1
fi
)";

std::expected<void, std::string> swap_in_as_administrator(const fs::path& fresh, const fs::path& tree) {
    os::SpawnRequest request;
    request.program = "pkexec";
    request.args = {"/bin/sh",           "-c",           elevated_swap_script,
                    "roza-mirok-update", fresh.string(), tree.string()};
    request.env = os::current_environment();
    request.in = os::Stdio::null();
    auto child = os::spawn(request);
    if (!child)
        return std::unexpected("could not ask for administrator rights with pkexec: " + child.error().text());
    auto status = os::wait(*child);
    if (!status)
        return std::unexpected("could not wait for pkexec: " + status.error().text());
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return {};
    if (WIFEXITED(*status) && (WEXITSTATUS(*status) == 126 || WEXITSTATUS(*status) == 127))
        return std::unexpected(std::string("administrator rights to replace ") + tree.string() +
                               " were not granted");
    return std::unexpected("replacing " + tree.string() + " with administrator rights failed (status " +
                           std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : *status) + ")");
}

} // namespace

std::expected<fs::path, std::string> installed_tree_of_running_program() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected("the running program's file is unknown: " + ec.message());
    fs::path bin = exe.parent_path();
    if (bin.filename() != "bin" || bin.parent_path() == bin)
        return std::unexpected("the running program " + exe.string() +
                               " is not in an installed application tree");
    return bin.parent_path();
}

std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 const fs::path& where) {
    std::error_code ec;
    const fs::path tree = fs::canonical(where, ec);
    if (ec)
        return std::unexpected("the installed application " + where.string() +
                               " cannot be found: " + ec.message());
    if (tree == tree.root_path())
        return std::unexpected(std::string("the root folder cannot be replaced by an update"));
    if (auto ours = check_tree_is_ours(tree); !ours)
        return ours;
    const fs::path parent = tree.parent_path();

    if (access(parent.c_str(), W_OK) == 0) {
        // Unpacked beside the tree, so that the swap is a rename within one file system.
        auto scratch = ScratchFolder::make(parent, ".roza-mirok-update-");
        if (!scratch)
            return std::unexpected(scratch.error());
        const fs::path fresh = scratch->path() / "new";
        if (auto unpacked = unpack_package(package, fresh); !unpacked)
            return unpacked;
        // The scratch folder, and with it the old tree once swapped out, is removed on the way out.
        return swap_in(fresh, tree, scratch->path() / "old");
    }

    // The staging copy goes to the temporary folder; libarchive's link checks want its real path.
    const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
    if (ec)
        return std::unexpected("no temporary folder for the update: " + ec.message());
    auto scratch = ScratchFolder::make(temp, "roza-mirok-update-");
    if (!scratch)
        return std::unexpected(scratch.error());
    const fs::path fresh = scratch->path() / "new";
    if (auto unpacked = unpack_package(package, fresh); !unpacked)
        return unpacked;
    return swap_in_as_administrator(fresh, tree);
}

} // namespace roza_mirok::update
