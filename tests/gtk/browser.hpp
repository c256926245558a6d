// A stand-in default browser: http and https addresses that the desktop opens go to a script that
// writes each one down, through a desktop file in a temporary XDG data folder.
#pragma once

#include "support/temp_folder.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace gtk_test {

class RecordingBrowser {
  public:
    // GLib reads the XDG folders once for the rest of the process, so every recorder of a test
    // process is in the same place; each reads only what came after it was made.
    RecordingBrowser();
    // Every address opened since, one per launch.
    std::vector<std::string> opened() const;

  private:
    std::size_t m_before = 0;
    mirok_test::ScopedEnv m_data;
    mirok_test::ScopedEnv m_config;
};

} // namespace gtk_test
