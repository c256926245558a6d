#include "shell/folders.hpp"

#include "shell/page_events.hpp"

#include <nlohmann/json.hpp>

namespace roza_mirok {

std::string folder_event_script(std::string_view path) {
    std::string json =
        nlohmann::json(std::string(path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.dispatchEvent(new CustomEvent('mirok-folder', { detail: " + json + " }))";
}

void open_folder_dialog(const platform::App& app) {
    // A picker that cannot be opened has no one to tell: the user simply sees no dialog.
    (void)app.pick_folder(std::string(folder_picker_title),
                          [app](std::optional<std::string> folder) { on_folder_picked(app, folder); });
}

void on_folder_picked(const platform::App& app, const std::optional<std::string>& folder) {
    if (folder)
        send_to_main(app, folder_event_script(*folder));
}

} // namespace roza_mirok
