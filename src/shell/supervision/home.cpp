/*
 * Finds and prepares the app's data folder. resolve_home_in takes a non-empty MIROK_HOME, or else
 * a folder under the platform data directory, moving the former folder there when only that one
 * exists. prepare_home then makes the work subfolder with its parents and opens helper.log empty
 * for writing.
 */
#include "shell/supervision/home.hpp"

#include "os/error.hpp"
#include "os/io.hpp"
#include "shell/supervision/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace roza_mirok {

namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with every missing parent; an existing directory is success, anything else in the way
// is the error mkdir gave (EEXIST for a plain file).
os::Result<> create_dir_all(const std::filesystem::path& path) {
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    int error = errno;
    // ENOENT means a parent is missing: the parents are made first, recursively, then mkdir is
    // tried once more.
    if (error == ENOENT) {
        auto parent = path.parent_path();
        // For "/" the parent is the path itself, which ends the recursion.
        if (!parent.empty() && parent != path) {
            if (auto made = create_dir_all(parent); !made)
                return made;
            if (::mkdir(path.c_str(), 0777) == 0)
                return {};
            error = errno;
        }
    }
    // A folder that another process made meanwhile counts as success.
    if (is_folder(path))
        return {};
    return std::unexpected(os::Error{error});
}

} // namespace

std::expected<std::filesystem::path, std::string>
resolve_home_in(const platform::Result<std::filesystem::path>& data_dir) {
    if (const char* value = std::getenv("MIROK_HOME"); value && *value)
        return std::filesystem::path(value);
    if (!data_dir)
        return std::unexpected(data_dir.error().message);
    auto current = *data_dir / "Marrowkin";
    auto former = *data_dir / "Roza Mirok";
    struct stat st;
    // Runs only when the current name is free; a failed rename is ignored and the current path is
    // returned all the same.
    if (is_folder(former) && ::stat(current.c_str(), &st) != 0)
        (void)::rename(former.c_str(), current.c_str());
    return current;
}

std::expected<std::filesystem::path, std::string> resolve_home(const platform::App& app) {
    return resolve_home_in(app.data_dir());
}

std::expected<os::Fd, std::string> prepare_home(const std::filesystem::path& home) {
    if (auto made = create_dir_all(home / "work"); !made)
        return std::unexpected("Cannot write to " + to_utf8_lossy(home.native()) + ": " +
                               made.error().text());
    // O_TRUNC empties the log on every start.
    auto log = os::open_file((home / "helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!log)
        return std::unexpected(log.error().text());
    return std::move(*log);
}

} // namespace roza_mirok
