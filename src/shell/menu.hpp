// The application menu and what its own items do.
#pragma once

#include "platform/app.hpp"

#include <string>
#include <string_view>

namespace roza_mirok {

namespace menu_id {
inline constexpr std::string_view open_folder = "open-folder";
inline constexpr std::string_view toggle_sidebar = "toggle-sidebar";
inline constexpr std::string_view reload = "reload";
inline constexpr std::string_view org_server = "org-server";
inline constexpr std::string_view check_update = "check-update";
} // namespace menu_id

// The menu bar: "Marrowkin", "File", "Edit", "View", "Window", with the five own items.
platform::MenuBar build_menu();

// Carries out an own item, chosen by its exact id; every other id does nothing.
void handle_menu_event(const platform::App& app, const std::string& id);

} // namespace roza_mirok
