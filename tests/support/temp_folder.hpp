// Real temporary folders and environment variables for tests that touch the disk or the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirok_test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    // Creates the folder (and its parents) inside this one and returns its path.
    std::filesystem::path folder(std::string_view name) const;
    // Writes the bytes to a file inside this one (creating its folders) and returns its path.
    std::filesystem::path file(std::string_view name, std::string_view bytes) const;

  private:
    std::filesystem::path m_path;
};

// Sets (or, given none, unsets) an environment variable for the lifetime of the object and
// restores it afterwards. Set it before the threads that read the environment start.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace mirok_test
