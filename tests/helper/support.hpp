// What the helper-supervision tests share besides the common test support: their fixtures and the
// listing of child processes.
#pragma once

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace test_support {

inline const std::filesystem::path fixtures = MIROK_FIXTURES;
// The checkout's development helper.
inline const std::filesystem::path checkout_helper = MIROK_CHECKOUT_HELPER;

// A resource folder whose helper/serve.py links to the checkout's, as the build folder's does.
class DevelopmentResources {
  public:
    DevelopmentResources();
    const std::filesystem::path& path() const { return m_folder.path(); }

  private:
    mirok_test::TempFolder m_folder;
};

// Processes whose parent is this process, with their state letter from /proc ("Z" for zombies).
struct ChildProcess {
    pid_t pid;
    char state;
};
std::vector<ChildProcess> children_of_this_process();

} // namespace test_support
