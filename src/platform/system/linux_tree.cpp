// Replacing an installed tree on Linux: safety checks of the folders, the exchange of two names,
// a writer and a removal that never follow a link and need a few descriptors whatever the depth,
// and locked staging folders.
#include "platform/system.hpp"

#include "os/error.hpp"
#include "os/fd.hpp"

#include <algorithm>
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
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    int code = errno;
    closedir(dir);
    if (code != 0)
        return os_failure("could not read " + shown.string(), code);
    return names;
}

Result<os::Fd> open_folder(const fs::path& folder) {
    os::Fd fd(open(folder.c_str(), folder_flags));
    if (!fd)
        return os_failure("could not open " + folder.string());
    return fd;
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Result<Identity> identity(int fd, const fs::path& shown) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return os_failure("could not look at " + shown.string());
    return Identity{st.st_dev, st.st_ino};
}

// Empties the open folder and then removes it from its parent as `name`. The walk goes down by name,
// never through a link, and comes back up through "..", which must be the folder it left: so it holds
// two or three descriptors at any depth, and stops instead of going astray when a folder it is in is
// moved meanwhile.
Result<> remove_open_folder(int parent, const std::string& name, os::Fd folder, const fs::path& shown) {
    struct Level {
        Identity id;
        std::string name; // in the level above
        fs::path shown;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    auto enter = [&](os::Fd& fd, std::string entry, fs::path path) -> Result<> {
        // A package may hold read-only folders; their entries can go once their owner may write them.
        struct stat st {};
        if (fstat(fd.get(), &st) != 0)
            return os_failure("could not remove " + path.string());
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            (void)fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
        auto names = names_in(fd.get(), path);
        if (!names)
            return std::unexpected(names.error());
        levels.push_back(
            {Identity{st.st_dev, st.st_ino}, std::move(entry), std::move(path), std::move(*names)});
        return {};
    };
    os::Fd current = std::move(folder);
    if (auto entered = enter(current, name, shown); !entered)
        return entered;
    for (;;) {
        Level& level = levels.back();
        if (level.next < level.names.size()) {
            const std::string entry = level.names[level.next++];
            const fs::path path = level.shown / entry;
            if (unlinkat(current.get(), entry.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            if (errno != EISDIR && errno != EPERM)
                return os_failure("could not remove " + path.string());
            os::Fd child(openat(current.get(), entry.c_str(), folder_flags));
            if (!child) {
                // Replaced by something that is not a folder since: removed as that.
                if ((errno == ELOOP || errno == ENOTDIR) && unlinkat(current.get(), entry.c_str(), 0) == 0)
                    continue;
                if (errno == ENOENT)
                    continue;
                return os_failure("could not remove " + path.string());
            }
            if (auto entered = enter(child, entry, path); !entered)
                return entered;
            current = std::move(child);
            continue;
        }
        if (levels.size() == 1)
            break;
        os::Fd up(openat(current.get(), "..", folder_flags));
        if (!up)
            return os_failure("could not remove " + level.shown.string());
        auto up_id = identity(up.get(), level.shown.parent_path());
        if (!up_id)
            return std::unexpected(up_id.error());
        const Level& above = levels[levels.size() - 2];
        if (*up_id != above.id)
            return fail("could not remove " + above.shown.string() + ": it was moved while it was removed");
        const std::string entry = level.name;
        const fs::path path = level.shown;
        levels.pop_back();
        current = std::move(up);
        if (unlinkat(current.get(), entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return os_failure("could not remove " + path.string());
    }
    current.reset();
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return os_failure("could not remove " + shown.string());
    return {};
}

Result<> remove_in(int parent, const std::string& name, const fs::path& shown) {
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return os_failure("could not remove " + shown.string());
    os::Fd folder(openat(parent, name.c_str(), folder_flags));
    if (!folder) {
        if ((errno == ELOOP || errno == ENOTDIR) && unlinkat(parent, name.c_str(), 0) == 0)
            return {};
        if (errno == ENOENT)
            return {};
        return os_failure("could not remove " + shown.string());
    }
    return remove_open_folder(parent, name, std::move(folder), shown);
}

// The path and every folder above it belong to root or to `owner`; nobody else may write the first
// `strict` of them at all, nor the others unless they are folders with the sticky bit.
Result<> only_owner_can_change(const fs::path& path, uid_t owner, std::string_view who, int strict) {
    int level = 0;
    for (fs::path p = path;; p = p.parent_path(), ++level) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0)
            return os_failure("could not look at " + p.string());
        if (S_ISLNK(st.st_mode))
            return fail(p.string() + " is a link");
        if (st.st_uid != owner && st.st_uid != 0)
            return fail(p.string() + " belongs to " + std::string(who));
        const bool others_write = st.st_mode & (S_IWGRP | S_IWOTH);
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if (others_write && (level < strict || !sticky))
            return fail(p.string() + " can be changed by other users");
        if (p == p.parent_path())
            return {};
    }
}

std::string shown(const fs::path& root, const TreeWriter::Path& path) {
    fs::path out = root;
    for (const auto& part : path)
        out /= part;
    return out.string();
}

// Opens the folder at `path` below `root`, component by component and never through a link, making
// the folders that are missing (recorded in `made`); holds two descriptors at a time.
Result<os::Fd> open_below(int root, const fs::path& root_path, const TreeWriter::Path& path,
                          std::size_t count, std::map<TreeWriter::Path, bool>* made) {
    os::Fd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return os_failure("could not open " + root_path.string());
    TreeWriter::Path at;
    for (std::size_t i = 0; i < count; ++i) {
        at.push_back(path[i]);
        const char* name = path[i].c_str();
        os::Fd next(openat(current.get(), name, folder_flags));
        if (!next && errno == ENOENT && made) {
            if (mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST)
                return os_failure("could not make " + shown(root_path, at));
            (*made)[at] = true;
            next = os::Fd(openat(current.get(), name, folder_flags));
        }
        if (!next)
            return os_failure("could not open " + shown(root_path, at));
        current = std::move(next);
    }
    return current;
}

constexpr unsigned allowed_mode = 0755;

timespec to_timespec(const std::optional<TreeWriter::Time>& time) {
    if (!time)
        return {0, UTIME_OMIT};
    return {static_cast<time_t>(time->seconds), time->nanoseconds};
}

} // namespace

bool can_write(const fs::path& folder) {
    return access(folder.c_str(), W_OK) == 0;
}

bool ours_not_administrator(const fs::path& path) {
    struct stat st {};
    return geteuid() != 0 && lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid();
}

Result<> only_we_can_change(const fs::path& tree) {
    return only_owner_can_change(tree, geteuid(), "another user", 2);
}

Result<> only_administrator_can_change(const fs::path& path) {
    return only_owner_can_change(path, 0, "a user other than the administrator", 0);
}

Result<> sync_folder(const fs::path& folder) {
    auto fd = open_folder(folder);
    if (!fd)
        return std::unexpected(fd.error());
    if (fsync(fd->get()) != 0)
        return os_failure("could not write " + folder.string() + " to disk");
    return {};
}

namespace {

std::unexpected<Error> no_exchange(const fs::path& where) {
    return fail("the file system of " + where.string() +
                " cannot exchange two folders in one step, so a crash during an update could leave no "
                "application there; install it on a local file system such as ext4, btrfs or xfs");
}

bool exchange_unsupported(int code) {
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

} // namespace

Result<> check_exchange(const fs::path& folder) {
    auto fd = open_folder(folder);
    if (!fd)
        return std::unexpected(fd.error());
    const char* a = "exchange-check-a";
    const char* b = "exchange-check-b";
    if (mkdirat(fd->get(), a, 0700) != 0 || mkdirat(fd->get(), b, 0700) != 0)
        return os_failure("could not make a folder in " + folder.string());
    const bool exchanged = renameat2(fd->get(), a, fd->get(), b, RENAME_EXCHANGE) == 0;
    const int code = errno;
    unlinkat(fd->get(), a, AT_REMOVEDIR);
    unlinkat(fd->get(), b, AT_REMOVEDIR);
    if (exchanged)
        return {};
    if (exchange_unsupported(code))
        return no_exchange(folder.parent_path());
    return os_failure("could not try an exchange in " + folder.string(), code);
}

Result<> exchange(const fs::path& fresh, const fs::path& tree) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (exchange_unsupported(errno))
        return no_exchange(tree.parent_path());
    return os_failure("could not put the new application in place of " + tree.string());
}

Result<> remove_tree(const fs::path& root) {
    const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
    auto folder = open_folder(parent);
    if (!folder)
        return std::unexpected(folder.error());
    return remove_in(folder->get(), root.filename().string(), root);
}

// ---- TreeWriter ----------------------------------------------------------------------------------

TreeWriter::File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_shown(std::move(other.m_shown)), m_mode(other.m_mode),
      m_time(other.m_time) {}

TreeWriter::File::~File() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<> TreeWriter::File::write_at(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_failure("could not write " + m_shown);
        if (n == 0)
            return fail("could not write " + m_shown + ": nothing was written");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Result<> TreeWriter::File::close(std::int64_t size) {
    const int fd = std::exchange(m_fd, -1);
    auto failed = [&](const std::string& what) {
        int code = errno;
        ::close(fd);
        return os_failure(what + " " + m_shown, code);
    };
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        return failed("could not write");
    if (fchmod(fd, m_mode & allowed_mode) != 0)
        return failed("could not set the mode of");
    const timespec times[2] = {to_timespec(m_time), to_timespec(m_time)};
    if (m_time && futimens(fd, times) != 0)
        return failed("could not set the time of");
    if (fsync(fd) != 0)
        return failed("could not write to disk");
    // A file system may report a failed write only when the file is closed.
    if (::close(fd) != 0 && errno != EINTR)
        return os_failure("could not write " + m_shown);
    return {};
}

Result<TreeWriter> TreeWriter::make(const fs::path& root) {
    const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
    auto folder = open_folder(parent);
    if (!folder)
        return std::unexpected(folder.error());
    const std::string name = root.filename().string();
    if (mkdirat(folder->get(), name.c_str(), 0700) != 0)
        return os_failure("could not make " + root.string());
    os::Fd fd(openat(folder->get(), name.c_str(), folder_flags));
    if (!fd)
        return os_failure("could not open " + root.string());
    TreeWriter writer(root, fd.release());
    writer.m_folders[{}] = {};
    return writer;
}

TreeWriter::TreeWriter(TreeWriter&& other) noexcept
    : m_root(std::move(other.m_root)), m_fd(std::exchange(other.m_fd, -1)),
      m_folders(std::move(other.m_folders)) {}

TreeWriter::~TreeWriter() {
    if (m_fd >= 0)
        close(m_fd);
}

namespace {

// Opens the folder at `depth` components of `path`, making the folders it lacks: those keep the
// default mode unless the package names them later.
template <class Folders>
Result<os::Fd> open_making(int root, const fs::path& root_path, const TreeWriter::Path& path,
                           std::size_t depth, Folders& folders) {
    std::map<TreeWriter::Path, bool> made;
    auto folder = open_below(root, root_path, path, depth, &made);
    for (const auto& [p, _] : made)
        folders.try_emplace(p);
    return folder;
}

// The same path twice in a package: the later entry wins, as it does when tar unpacks.
Result<> clear_name(int parent, const char* name, const std::string& where) {
    if (unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return os_failure("could not replace " + where);
    return {};
}

// The folder an entry goes in, made where it is missing, with the entry's name cleared in it; and
// the entry's path as messages show it.
template <class Folders>
Result<std::pair<os::Fd, std::string>> make_room(int root, const fs::path& root_path,
                                                 const TreeWriter::Path& path, Folders& folders) {
    auto parent = open_making(root, root_path, path, path.size() - 1, folders);
    if (!parent)
        return std::unexpected(parent.error());
    std::string where = shown(root_path, path);
    if (auto cleared = clear_name(parent->get(), path.back().c_str(), where); !cleared)
        return std::unexpected(cleared.error());
    return std::pair{std::move(*parent), std::move(where)};
}

} // namespace

Result<> TreeWriter::folder(const Path& path, unsigned mode, std::optional<Time> time) {
    auto opened = open_making(m_fd, m_root, path, path.size(), m_folders);
    if (!opened)
        return std::unexpected(opened.error());
    m_folders[path] = FolderMode{mode & allowed_mode, time};
    return {};
}

Result<TreeWriter::File> TreeWriter::file(const Path& path, unsigned mode, std::optional<Time> time) {
    if (path.empty())
        return fail("could not write " + m_root.string() + ": it is a folder");
    auto room = make_room(m_fd, m_root, path, m_folders);
    if (!room)
        return std::unexpected(room.error());
    const auto& [parent, where] = *room;
    int fd =
        openat(parent.get(), path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return os_failure("could not make " + where);
    return File(fd, where, mode, time);
}

Result<> TreeWriter::symlink(const Path& path, const std::string& target, std::optional<Time> time) {
    if (path.empty())
        return fail("could not make " + m_root.string() + " a link");
    auto room = make_room(m_fd, m_root, path, m_folders);
    if (!room)
        return std::unexpected(room.error());
    const auto& [parent, where] = *room;
    const char* name = path.back().c_str();
    if (symlinkat(target.c_str(), parent.get(), name) != 0)
        return os_failure("could not make " + where);
    const timespec times[2] = {to_timespec(time), to_timespec(time)};
    if (time && utimensat(parent.get(), name, times, AT_SYMLINK_NOFOLLOW) != 0)
        return os_failure("could not set the time of " + where);
    return {};
}

Result<> TreeWriter::hard_link(const Path& path, const Path& existing) {
    if (path.empty() || existing.empty())
        return fail("could not link " + shown(m_root, path) + " to " + shown(m_root, existing));
    auto from = open_below(m_fd, m_root, existing, existing.size() - 1, nullptr);
    if (!from)
        return std::unexpected(from.error());
    auto room = make_room(m_fd, m_root, path, m_folders);
    if (!room)
        return std::unexpected(room.error());
    const auto& [parent, where] = *room;
    if (linkat(from->get(), existing.back().c_str(), parent.get(), path.back().c_str(), 0) != 0)
        return os_failure("could not link " + where + " to " + shown(m_root, existing));
    return {};
}

Result<> TreeWriter::finish() {
    // Deepest first, so that a folder's own time is set after everything below it has changed.
    std::vector<std::pair<Path, FolderMode>> folders(m_folders.begin(), m_folders.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [path, mode] : folders) {
        auto fd = open_below(m_fd, m_root, path, path.size(), nullptr);
        if (!fd)
            return std::unexpected(fd.error());
        const std::string where = shown(m_root, path);
        if (fchmod(fd->get(), mode.mode & allowed_mode) != 0)
            return os_failure("could not set the mode of " + where);
        const timespec times[2] = {to_timespec(mode.time), to_timespec(mode.time)};
        if (mode.time && futimens(fd->get(), times) != 0)
            return os_failure("could not set the time of " + where);
        if (fsync(fd->get()) != 0)
            return os_failure("could not write " + where + " to disk");
    }
    return {};
}

// ---- Staging -------------------------------------------------------------------------------------

std::string Staging::prefix(const fs::path& tree) {
    return "." + tree.filename().string() + "-update-";
}

std::string Staging::lock_name(const fs::path& tree) {
    return "." + tree.filename().string() + "-update.lock";
}

namespace {

// Takes the lock file `name` in the open folder without waiting. The holder removes the file before
// it lets go, so a lock taken on a file that is no longer the one at the name is let go and tried
// again.
Result<os::Fd> take_lock(int folder, const std::string& name, const fs::path& shown) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        os::Fd lock(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock)
            return os_failure("could not lock " + shown.string());
        // Whoever could open the file could hold the lock: nobody but its owner may.
        if (fchmod(lock.get(), 0600) != 0)
            return os_failure("could not lock " + shown.string());
        if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return fail("another update of the application is being installed (" + shown.string() +
                            " is held); try again once it has finished");
            return os_failure("could not lock " + shown.string());
        }
        struct stat held {};
        struct stat named {};
        if (fstat(lock.get(), &held) != 0)
            return os_failure("could not lock " + shown.string());
        if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return lock;
    }
    return fail("could not lock " + shown.string() + ": it keeps changing");
}

} // namespace

Result<Staging> Staging::make(const fs::path& tree) {
    const fs::path parent = tree.parent_path();
    const std::string start = prefix(tree);
    auto folder = open_folder(parent);
    if (!folder)
        return std::unexpected(folder.error());
    const fs::path lock_path = parent / lock_name(tree);
    auto lock = take_lock(folder->get(), lock_name(tree), lock_path);
    if (!lock)
        return std::unexpected(lock.error());
    auto let_go = [&] { unlinkat(folder->get(), lock_name(tree).c_str(), 0); };
    // Every install of this tree holds the lock, so a staging folder found now is what a crash left,
    // unless an install of an earlier version, which locked only its staging folder, still runs.
    auto names = names_in(folder->get(), parent);
    if (!names) {
        let_go();
        return std::unexpected(names.error());
    }
    for (const auto& name : *names) {
        if (!name.starts_with(start))
            continue;
        os::Fd leftover(openat(folder->get(), name.c_str(), folder_flags));
        if (leftover && flock(leftover.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // What cannot be removed (another user's leftover) stays: it is in nobody's way.
        (void)remove_in(folder->get(), name, parent / name);
    }
    std::string pattern = (parent / (start + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        int code = errno;
        let_go();
        return os_failure("could not make a folder for the update in " + parent.string(), code);
    }
    os::Fd staging_lock(open(pattern.c_str(), folder_flags));
    if (!staging_lock || flock(staging_lock.get(), LOCK_EX) != 0) {
        int code = errno;
        rmdir(pattern.c_str());
        let_go();
        return os_failure("could not lock " + pattern, code);
    }
    return Staging(fs::path(pattern), lock_path, lock->release(), staging_lock.release());
}

Staging::Staging(Staging&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_lock_path(std::exchange(other.m_lock_path, {})),
      m_lock(std::exchange(other.m_lock, -1)), m_staging_lock(std::exchange(other.m_staging_lock, -1)) {}

Staging::~Staging() {
    if (!m_path.empty())
        (void)remove_tree(m_path);
    // Removed before it is let go, so that whoever waits for it sees that it is no longer the lock.
    if (!m_lock_path.empty())
        unlink(m_lock_path.c_str());
    if (m_lock >= 0)
        close(m_lock);
    if (m_staging_lock >= 0)
        close(m_staging_lock);
}

} // namespace platform::system
