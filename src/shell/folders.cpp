#include "shell/folders.hpp"

#include "page/message.hpp"

#include <system_error>

namespace roza_mirok {

std::string folder_event_script(std::string_view path) {
    return page::script(page::Folder{path});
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
        page::send_to_main(app, page::Folder{*folder});
}

} // namespace roza_mirok
