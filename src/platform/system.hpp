// The operating system under the shell, apart from its windows: facts about the running program,
// and the file and privilege operations with which an update replaces the installed tree.
//
// One implementation per system (system/linux_*.cpp); the shell's main asks for the facts and hands
// them down as values, the update service calls the operations.
#pragma once

#include "platform/app.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// ---- the running program --------------------------------------------------------------------

// The running program's executable file, links resolved.
Result<std::filesystem::path> executable();

// The names by which update hosts know this system and its processor, e.g. "linux" and "x86_64".
struct Names {
    std::string os;
    std::string arch;
};
Names names();

// The installed tree that holds the executable: the folder an update replaces.
Result<std::filesystem::path> installed_tree(const std::filesystem::path& executable);

// Where the program lies inside an installed tree, and inside the application folder of an update
// package, which has the same layout: paths relative to the tree, "/"-separated.
struct TreeLayout {
    std::string executable;     // e.g. "bin/roza-mirok"
    std::string resources;      // the resource folder, e.g. "share/roza-mirok"
    std::string web_extensions; // the GTK backend's web-process extension, e.g. "lib/roza-mirok"
    // The record the install writes of what it placed in the tree, e.g.
    // "share/roza-mirok/install-record".
    std::string record;
};
TreeLayout tree_layout(std::string_view package_name);

// ---- replacing an installed tree --------------------------------------------------------------

// Whether this process may add, rename and remove entries of the folder.
bool can_write(const std::filesystem::path& folder);

// Whether the path belongs to this process's user, who is not the administrator.
bool ours_not_administrator(const std::filesystem::path& path);

// Fails unless nobody but this process's user (or the administrator) can change the installed tree:
// the tree and its parent folder belong to them and nobody else may write them, with or without the
// sticky bit (an install removes what it finds there under its own names); the folders above belong
// to them too, and others may write those only under the sticky bit, which keeps them from renaming
// what is not theirs.
Result<> only_we_can_change(const std::filesystem::path& tree);

// Fails unless only the administrator can change the file and every folder above it: what must hold
// for a program before the user is asked to run it with administrator rights.
Result<> only_administrator_can_change(const std::filesystem::path& path);

// Makes sure the folder's entry in its parent is on disk.
Result<> sync_folder(const std::filesystem::path& folder);

// Fails unless the file system of the folder can exchange two names in one step: without that, a
// crash between two renames would leave no tree at all at the installed path.
Result<> check_exchange(const std::filesystem::path& folder);

// Puts `fresh` in the place of `tree`, and the old tree in `fresh`'s, in one step; fails, with nothing
// moved, where the file system cannot do that.
Result<> exchange(const std::filesystem::path& fresh, const std::filesystem::path& tree);

// Removes a folder with everything in it, never following a link, also when another process
// changes the tree meanwhile, with a few descriptors whatever the depth of the tree.
Result<> remove_tree(const std::filesystem::path& root);

// Writes a new tree entry by entry into a folder it makes. Every entry is made relative to its folder
// and never through a link, with a few descriptors whatever the depth; a file counts as written once
// its bytes are on disk and its descriptor is closed, each without error. Nothing gets a set-id or
// sticky bit, nor write permission for group or others. Folders stay open to their owner until
// `finish` gives them their modes and times and writes them to disk.
class TreeWriter {
  public:
    // A time as seconds and nanoseconds since the epoch; none keeps the time of writing.
    struct Time {
        std::int64_t seconds = 0;
        long nanoseconds = 0;
    };
    // An entry's place below the root, by components; none is the root itself.
    using Path = std::vector<std::string>;

    // A file being written; closed, and left incomplete, when dropped before `close`.
    class File {
      public:
        File(File&& other) noexcept;
        File& operator=(File&&) = delete;
        ~File();
        // Writes the bytes at the offset; what is never written stays a hole.
        Result<> write_at(std::int64_t offset, std::span<const std::uint8_t> bytes);
        // Sets the size, mode and time, and writes the file to disk before closing it.
        Result<> close(std::int64_t size);

      private:
        friend class TreeWriter;
        File(int fd, std::string shown, unsigned mode, std::optional<Time> time)
            : m_fd(fd), m_shown(std::move(shown)), m_mode(mode), m_time(time) {}
        int m_fd = -1;
        std::string m_shown;
        unsigned m_mode = 0;
        std::optional<Time> m_time;
    };

    // Makes the root folder, which must not exist; its parent must.
    static Result<TreeWriter> make(const std::filesystem::path& root);
    TreeWriter(TreeWriter&& other) noexcept;
    TreeWriter& operator=(TreeWriter&&) = delete;
    ~TreeWriter();

    // Folders above an entry that no entry names are made with mode 0755.
    Result<> folder(const Path& path, unsigned mode, std::optional<Time> time);
    Result<File> file(const Path& path, unsigned mode, std::optional<Time> time);
    Result<> symlink(const Path& path, const std::string& target, std::optional<Time> time);
    Result<> hard_link(const Path& path, const Path& existing);
    // Gives every folder its mode and time, deepest first, and writes it to disk.
    Result<> finish();

  private:
    struct FolderMode {
        unsigned mode = 0755;
        std::optional<Time> time;
    };
    TreeWriter(std::filesystem::path root, int fd) : m_root(std::move(root)), m_fd(fd) {}
    std::filesystem::path m_root;
    int m_fd = -1;
    std::map<Path, FolderMode> m_folders;
};

// A folder beside an installed tree in which an update is unpacked. While it lives it holds the
// tree's install lock, a file beside the tree that only this process's user can open, so that a
// second install of the same tree fails at once instead of waiting or overtaking, and every staging
// folder it finds is the leftover of a crash, which it removes. The folder and the lock file are
// removed on destruction.
class Staging {
  public:
    // Takes the tree's install lock, removes the leftovers of earlier installs of `tree`, then makes a
    // fresh staging folder beside it that only this process's user can enter.
    static Result<Staging> make(const std::filesystem::path& tree);
    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&&) = delete;
    ~Staging();
    const std::filesystem::path& path() const { return m_path; }

    // The names the staging folders of a tree start with.
    static std::string prefix(const std::filesystem::path& tree);
    // The name of the tree's install lock, beside the tree.
    static std::string lock_name(const std::filesystem::path& tree);

  private:
    Staging(std::filesystem::path path, std::filesystem::path lock_path, int lock, int staging_lock)
        : m_path(std::move(path)), m_lock_path(std::move(lock_path)), m_lock(lock),
          m_staging_lock(staging_lock) {}
    std::filesystem::path m_path;
    std::filesystem::path m_lock_path;
    int m_lock = -1;
    int m_staging_lock = -1; // the staging folder's own, which installs of earlier versions look for
};

// ---- administrator rights ---------------------------------------------------------------------

// The program that runs a command with administrator rights after asking the user.
std::string elevation_program();

struct ElevatedRun {
    int status = 0;       // the exit status, or 128 + the signal that ended it
    bool refused = false; // the rights were not granted (the prompt was dismissed or refused)
    std::string errors;   // what the command wrote to its standard error
};

// Runs `runner program args...` (the runner being elevation_program() or a stand-in) with `input`
// as the standard input: the bytes are sealed in memory before the command starts, so nothing can
// change them while it reads. Blocks until the command has ended.
Result<ElevatedRun> run_elevated(const std::string& runner, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, std::string_view input);

// Reads a descriptor to its end, failing when it holds more than `limit` bytes.
Result<std::string> read_all(int fd, std::size_t limit);

} // namespace platform::system
