// The real desktop backend: GTK 3 windows with one WebKitGTK web view each.
#pragma once

#include "platform/app.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::gtk {

struct Options {
    // The command line the application sees (argv[0] first): URLs after it are opened as
    // "URLs opened". Empty: the process's own command line.
    std::vector<std::string> argv;
    // The folder WebKit loads the backend's web-process extension from. Without it the backend
    // cannot tell a frame's navigations from the page's own before their requests leave, and
    // cancels those a navigation handler can decide only with the frame known.
    std::filesystem::path web_extensions;
    // The running program's file, as it was when the program started: a restart executes it again,
    // also after an update has replaced the file. Empty: the application cannot restart.
    std::filesystem::path executable;
};

// Builds the application: registers the shared state, the asset scheme and the application id.
// Must be called on the thread that will call Runner::run.
Result<std::unique_ptr<Runner>> build(Builder builder, Context context);
Result<std::unique_ptr<Runner>> build(Builder builder, Context context, Options options);

// "CmdOrCtrl+O" to GTK's "<Primary>o"; an error for a key or modifier it does not know.
Result<std::string> translate_accelerator(std::string_view accelerator);

} // namespace platform::gtk
