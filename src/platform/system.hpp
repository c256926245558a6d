// The operating system under the shell, apart from its windows: facts about the running program,
// and the file and privilege operations with which an update replaces the installed tree.
//
// One implementation per system (system/linux_*.cpp); the shell's main asks for the facts and hands
// them down as values, the update service calls the operations.
#pragma once

#include "platform/app.hpp"

#include <filesystem>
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
};
TreeLayout tree_layout(std::string_view package_name);

// ---- replacing an installed tree --------------------------------------------------------------

// Whether this process may add, rename and remove entries of the folder.
bool can_write(const std::filesystem::path& folder);

// Fails unless nobody but this process's user (or the administrator) can change the folder or any
// folder above it: what a privileged step checks before it works there by path.
Result<> only_we_can_change(const std::filesystem::path& folder);

// Fails unless only the administrator can change the file and every folder above it: what must hold
// for a program before the user is asked to run it with administrator rights.
Result<> only_administrator_can_change(const std::filesystem::path& path);

// Writes every file and folder of the tree, and then the tree's own folder entry, to disk.
// Links are never followed.
Result<> sync_tree(const std::filesystem::path& root);
Result<> sync_folder(const std::filesystem::path& folder);

// Puts `fresh` in the place of `tree`: atomically where the file system can exchange two names (the
// old tree then takes `fresh`'s place), else with two renames (the old tree moves to `aside`, and
// back when the second rename fails).
Result<> exchange(const std::filesystem::path& fresh, const std::filesystem::path& tree,
                  const std::filesystem::path& aside);

// Removes a folder with everything in it, never following a link, also when another process
// changes the tree meanwhile.
Result<> remove_tree(const std::filesystem::path& root);

// A folder beside an installed tree in which an update is unpacked. It is locked while this object
// lives, so that the next install can tell the leftover of a crash, which it removes, from the
// staging of an install that is still running. Removed with its contents on destruction.
class Staging {
  public:
    // Removes unlocked leftovers of earlier installs of `tree`, then makes a fresh staging folder
    // beside it that only this process's user can enter.
    static Result<Staging> make(const std::filesystem::path& tree);
    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&&) = delete;
    ~Staging();
    const std::filesystem::path& path() const { return m_path; }

    // The names the staging folders of a tree start with.
    static std::string prefix(const std::filesystem::path& tree);

  private:
    Staging(std::filesystem::path path, int lock) : m_path(std::move(path)), m_lock(lock) {}
    std::filesystem::path m_path;
    int m_lock = -1;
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
