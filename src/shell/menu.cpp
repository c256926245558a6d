/*
 * Builds the application's menu bar and carries out the items the shell defines itself. Each own
 * item carries an id from menu_id, and handle_menu_event matches that same id when the item is
 * chosen. Three ids send a message to the page in window "main", one opens the folder dialog and
 * one starts an update check. Standard items are given only a role and match none of these ids.
 */
#include "shell/menu.hpp"

#include "page/message.hpp"
#include "shell/folders.hpp"
#include "update/manual_check.hpp"

namespace roza_mirok {

using platform::OwnItem;
using platform::Separator;
using platform::StandardItem;
using platform::StandardMenuItem;

platform::MenuBar build_menu() {
    // Each item holds its own std::string copy of a menu_id constant, the same text
    // handle_menu_event compares against. Changing an id on only one side leaves that item doing
    // nothing.
    const OwnItem open_folder{std::string(menu_id::open_folder), "Add Repository\u2026", "CmdOrCtrl+O"};
    // The escaped "\\" is a single backslash, so the shortcut is CmdOrCtrl plus backslash.
    const OwnItem toggle_sidebar{std::string(menu_id::toggle_sidebar), "Toggle Sidebar", "CmdOrCtrl+\\"};
    const OwnItem reload{std::string(menu_id::reload), "Reload", "CmdOrCtrl+R"};
    // std::nullopt gives these two items no shortcut.
    const OwnItem org_server{std::string(menu_id::org_server), "Organisation Server\u2026", std::nullopt};
    const OwnItem check_update{std::string(menu_id::check_update), "Check for Updates\u2026", std::nullopt};

    // Standard items pass std::nullopt for the second field, which the Window menu's maximize item
    // fills with "Zoom".
    auto standard = [](StandardItem role) { return StandardMenuItem{role, std::nullopt}; };

    platform::MenuBar bar;
    bar.submenus.push_back({"Marrowkin",
                            {standard(StandardItem::about), check_update, Separator{}, org_server,
                             Separator{}, standard(StandardItem::services), Separator{},
                             standard(StandardItem::hide), standard(StandardItem::hide_others),
                             standard(StandardItem::show_all), Separator{}, standard(StandardItem::quit)}});
    bar.submenus.push_back({"File", {open_folder, Separator{}, standard(StandardItem::close_window)}});
    bar.submenus.push_back({"Edit",
                            {standard(StandardItem::undo), standard(StandardItem::redo), Separator{},
                             standard(StandardItem::cut), standard(StandardItem::copy),
                             standard(StandardItem::paste), standard(StandardItem::select_all)}});
    bar.submenus.push_back(
        {"View", {toggle_sidebar, reload, Separator{}, standard(StandardItem::fullscreen)}});
    bar.submenus.push_back(
        {"Window", {standard(StandardItem::minimize), StandardMenuItem{StandardItem::maximize, "Zoom"}}});
    return bar;
}

void handle_menu_event(const platform::App& app, const std::string& id) {
    if (id == menu_id::reload)
        page::send_to_main(app, page::Reload{});
    else if (id == menu_id::toggle_sidebar)
        page::send_to_main(app, page::ToggleSidebar{});
    else if (id == menu_id::org_server)
        page::send_to_main(app, page::OrganisationServer{});
    else if (id == menu_id::open_folder)
        open_folder_dialog(app);
    else if (id == menu_id::check_update)
        update::start_manual_check(app);
}

} // namespace roza_mirok
