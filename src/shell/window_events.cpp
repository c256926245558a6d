#include "shell/window_events.hpp"

#include "page/message.hpp"
#include "shell/folders.hpp"

#include <algorithm>

namespace roza_mirok {

namespace {

// The first dragged path that is a folder; files among them are of no use to the page.
const std::string* first_folder(const std::vector<std::string>& paths) {
    auto it = std::find_if(paths.begin(), paths.end(), [](const std::string& p) { return is_folder(p); });
    return it == paths.end() ? nullptr : &*it;
}

} // namespace

std::string drag_event_script(DragOver over) {
    return page::script(page::Drag{over});
}

void handle_window_event(const platform::App& app, const platform::WindowEvent& event) {
    using Kind = platform::WindowEvent::Kind;
    switch (event.kind) {
    case Kind::drag_entered:
        if (first_folder(event.paths))
            page::send_to_main(app, page::Drag{DragOver::folder});
        break;
    case Kind::drag_moved:
        break;
    case Kind::drag_dropped:
        // Only one folder of a drop reaches the page; the page adds one repository at a time.
        if (const std::string* folder = first_folder(event.paths))
            page::send_to_main(app, page::Folder{*folder});
        else
            page::send_to_main(app, page::Drag{DragOver::nothing});
        break;
    case Kind::drag_left:
        page::send_to_main(app, page::Drag{DragOver::nothing});
        break;
    }
}

} // namespace roza_mirok
