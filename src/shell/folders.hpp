// Folder actions: the folder picker and the folder event it sends to the page.
#pragma once

#include "platform/app.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace roza_mirok {

inline constexpr std::string_view folder_picker_title = "Open a folder";

// "window.dispatchEvent(new CustomEvent('mirok-folder', { detail: {json} }))" with the path as a
// JSON string; bytes that are not UTF-8 become U+FFFD.
std::string folder_event_script(std::string_view path);

// Opens the folder picker and returns; the choice arrives later in on_folder_picked.
void open_folder_dialog(const platform::App& app);

// The picker's answer, on the dialog's own thread: a chosen folder goes to the page.
void on_folder_picked(const platform::App& app, const std::optional<std::string>& folder);

} // namespace roza_mirok
