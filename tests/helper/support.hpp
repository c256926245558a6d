// What the helper-supervision tests share: temporary folders, files, child listing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace test_support {

inline const std::filesystem::path fixtures = MIROK_FIXTURES;

// A fresh folder removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text, bool executable = false);

// Processes whose parent is this process, with their state letter from /proc ("Z" for zombies).
struct ChildProcess {
    pid_t pid;
    char state;
};
std::vector<ChildProcess> children_of_this_process();

// Polls until the predicate holds or the limit passes; the limit only guards against a hang.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate())
            return true;
        ::usleep(10000);
    }
    return predicate();
}

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace test_support
