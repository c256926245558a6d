#include "shell/folders.hpp"

#include "shell/page_events.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace roza_mirok {

std::string folder_event_script(std::string_view path) {
    std::string json =
        nlohmann::json(std::string(path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.dispatchEvent(new CustomEvent('mirok-folder', { detail: " + json + " }))";
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error) && !error;
}

void open_folder_dialog(const platform::App& app) {
    // A picker that cannot be opened has no one to tell: the user simply sees no dialog. The shell
    // keeps no record of open pickers, so a second request opens a second picker.
    (void)app.pick_folder(std::string(folder_picker_title),
                          [app](std::optional<std::string> folder) { on_folder_picked(app, folder); });
}

void on_folder_picked(const platform::App& app, const std::optional<std::string>& folder) {
    // The dialog service only offers folders, so the choice is passed on without testing it again.
    if (folder)
        send_to_main(app, folder_event_script(*folder));
}

} // namespace roza_mirok
