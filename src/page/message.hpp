// Every message the program sends to the page in window "main". Each is one script, written here
// and nowhere else, and every text that goes into a script is written by json_string.
#pragma once

#include "platform/app.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace page {

// The helper could not be started: the embedded page gets the class "failed" on its body and the
// message in its element "said". Sent again with every load of the embedded page, it reaches each
// document once.
struct Failure {
    std::string_view message;
};
// A folder picked or dropped: "mirok-folder" with the path as detail.
struct Folder {
    std::string_view path;
};
// Whether something the page could take is being dragged over the window: "mirok-drag".
enum class DragOver { nothing, folder };
struct Drag {
    DragOver over;
};
// A deep link's route: `window.mirokLink` and "mirok-link".
struct Link {
    std::string_view route;
};
// An update-state text, which is JSON already and goes in unchanged: `window.mirokUpdate` and
// "mirok-update".
struct UpdateState {
    std::string_view json;
    // A "ready" state is sent again after every load of a page. Each report reaches the page; the
    // replay reaches only a document that has not had that same state yet.
    enum class Notice { plain, remembered, replayed } notice = Notice::plain;
};
// The menu's own items: "mirok-sidebar", "mirok-server" and a reload of whatever page is shown,
// which never waits for that page.
struct ToggleSidebar {};
struct OrganisationServer {};
struct Reload {};

using Message =
    std::variant<Failure, Folder, Drag, Link, UpdateState, ToggleSidebar, OrganisationServer, Reload>;

// The script that delivers the message.
std::string script(const Message& message);

// The text as a JSON string (RFC 8259), quotation marks included: quotation mark, reverse solidus
// and U+0000 to U+001F escaped, every other character written as itself, "/", U+2028, U+2029 and
// all non-ASCII included. The bytes are read as UTF-8 and every ill-formed sequence becomes one
// U+FFFD, so the result is always valid UTF-8 and a valid script expression.
std::string json_string(std::string_view text);

// How the message's script reaches the page (see platform::Delivery); a Reload is no script that
// waits (platform::Window::reload).
platform::Delivery delivery(const Message& message);

// Evaluates the message's script in window "main". Nothing is sent when that window does not
// exist, and an evaluation error is ignored: the page is told things, it is never asked.
void send_to_main(const platform::App& app, const Message& message);

} // namespace page
