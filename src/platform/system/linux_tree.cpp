// Replacing an installed tree on Linux: durable writes, the exchange of two names, removal that
// never follows a link, and locked staging folders.
#include "platform/system.hpp"

#include "os/error.hpp"
#include "os/fd.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::system {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> os_failure(const std::string& what, int code = errno) {
    return fail(what + ": " + os::error_text(code));
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> names_in(int folder, const fs::path& shown) {
    int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return os_failure("could not read " + shown.string());
    DIR* dir = fdopendir(copy);
    if (!dir) {
        int code = errno;
        close(copy);
        return os_failure("could not read " + shown.string(), code);
    }
    rewinddir(dir);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(dir);
    return names;
}

Result<> sync_open_folder(int folder, const fs::path& shown) {
    auto names = names_in(folder, shown);
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return os_failure("could not write " + (shown / name).string() + " to disk");
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue; // a link's few bytes are in its folder's entry
        os::Fd entry(openat(folder, name.c_str(),
                            (S_ISDIR(st.st_mode) ? folder_flags : O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
        if (!entry && errno == EACCES && syncfs(folder) == 0)
            continue; // a file its owner may not read: written with the whole file system instead
        if (!entry)
            return os_failure("could not write " + (shown / name).string() + " to disk");
        auto synced = S_ISDIR(st.st_mode)
                          ? sync_open_folder(entry.get(), shown / name)
                          : (fsync(entry.get()) == 0
                                 ? Result<>()
                                 : os_failure("could not write " + (shown / name).string() + " to disk"));
        if (!synced)
            return synced;
    }
    if (fsync(folder) != 0)
        return os_failure("could not write " + shown.string() + " to disk");
    return {};
}

Result<> remove_in(int parent, const std::string& name, const fs::path& shown);

// Empties an open folder. Every entry is opened relative to its folder and never through a link,
// so a folder swapped for a link meanwhile is removed as the link, not followed.
Result<> empty_open_folder(int folder, const fs::path& shown) {
    auto names = names_in(folder, shown);
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (auto removed = remove_in(folder, name, shown / name); !removed)
            return removed;
    }
    return {};
}

Result<> remove_in(int parent, const std::string& name, const fs::path& shown) {
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return os_failure("could not remove " + shown.string());
    os::Fd folder(openat(parent, name.c_str(), folder_flags));
    if (!folder) {
        // Replaced by something that is not a folder since: removed as that.
        if ((errno == ELOOP || errno == ENOTDIR) && unlinkat(parent, name.c_str(), 0) == 0)
            return {};
        if (errno == ENOENT)
            return {};
        return os_failure("could not remove " + shown.string());
    }
    // A package may hold read-only folders; their entries can go once their owner may write them.
    struct stat st {};
    if (fstat(folder.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU);
    if (auto emptied = empty_open_folder(folder.get(), shown); !emptied)
        return emptied;
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return os_failure("could not remove " + shown.string());
    return {};
}

Result<os::Fd> open_folder(const fs::path& folder) {
    os::Fd fd(open(folder.c_str(), folder_flags));
    if (!fd)
        return os_failure("could not open " + folder.string());
    return fd;
}

} // namespace

bool can_write(const fs::path& folder) {
    return access(folder.c_str(), W_OK) == 0;
}

namespace {

// The path and every folder above it belong to root or to `owner` and nobody else may write them.
Result<> only_owner_can_change(const fs::path& path, uid_t owner, std::string_view who) {
    for (fs::path p = path;; p = p.parent_path()) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0)
            return os_failure("could not look at " + p.string());
        if (S_ISLNK(st.st_mode))
            return fail(p.string() + " is a link");
        if (st.st_uid != owner && st.st_uid != 0)
            return fail(p.string() + " belongs to " + std::string(who));
        // Others may write a folder with the sticky bit, but not rename or remove what is not theirs in it.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
            return fail(p.string() + " can be changed by other users");
        if (p == p.parent_path())
            return {};
    }
}

} // namespace

Result<> only_we_can_change(const fs::path& folder) {
    return only_owner_can_change(folder, geteuid(), "another user");
}

Result<> only_administrator_can_change(const fs::path& path) {
    return only_owner_can_change(path, 0, "a user other than the administrator");
}

Result<> sync_tree(const fs::path& root) {
    auto folder = open_folder(root);
    if (!folder)
        return std::unexpected(folder.error());
    return sync_open_folder(folder->get(), root);
}

Result<> sync_folder(const fs::path& folder) {
    auto fd = open_folder(folder);
    if (!fd)
        return std::unexpected(fd.error());
    if (fsync(fd->get()) != 0)
        return os_failure("could not write " + folder.string() + " to disk");
    return {};
}

Result<> exchange(const fs::path& fresh, const fs::path& tree, const fs::path& aside) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return os_failure("could not put the new application in place of " + tree.string());
    if (rename(tree.c_str(), aside.c_str()) != 0)
        return os_failure("could not move the old application " + tree.string() + " aside");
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

Result<> remove_tree(const fs::path& root) {
    const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
    auto folder = open_folder(parent);
    if (!folder)
        return std::unexpected(folder.error());
    return remove_in(folder->get(), root.filename().string(), root);
}

std::string Staging::prefix(const fs::path& tree) {
    return "." + tree.filename().string() + "-update-";
}

Result<Staging> Staging::make(const fs::path& tree) {
    const fs::path parent = tree.parent_path();
    const std::string start = prefix(tree);
    auto folder = open_folder(parent);
    if (!folder)
        return std::unexpected(folder.error());
    // The parent's lock is held while leftovers are looked for and the new staging is made and locked,
    // so that no install mistakes another's fresh staging for a leftover.
    if (flock(folder->get(), LOCK_EX) != 0)
        return os_failure("could not lock " + parent.string());
    auto names = names_in(folder->get(), parent);
    if (!names)
        return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (!name.starts_with(start))
            continue;
        os::Fd leftover(openat(folder->get(), name.c_str(), folder_flags));
        if (!leftover)
            continue;
        if (flock(leftover.get(), LOCK_EX | LOCK_NB) != 0)
            continue; // in use by an install that is still running
        // What cannot be removed (another user's leftover) stays: it is in nobody's way.
        (void)remove_in(folder->get(), name, parent / name);
    }
    std::string pattern = (parent / (start + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return os_failure("could not make a folder for the update in " + parent.string());
    os::Fd lock(open(pattern.c_str(), folder_flags));
    if (!lock || flock(lock.get(), LOCK_EX) != 0) {
        int code = errno;
        rmdir(pattern.c_str());
        return os_failure("could not lock " + pattern, code);
    }
    return Staging(fs::path(pattern), lock.release());
}

Staging::Staging(Staging&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_lock(std::exchange(other.m_lock, -1)) {}

Staging::~Staging() {
    if (!m_path.empty())
        (void)remove_tree(m_path);
    if (m_lock >= 0)
        close(m_lock);
}

} // namespace platform::system
