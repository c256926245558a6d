/*
 * Turns each page Message into the JavaScript that delivers it, and picks how the platform should
 * deliver that script. script visits the variant. Most kinds dispatch a window event, and Link and
 * UpdateState also set a window global first. Failure edits the document directly, and Reload
 * reloads the page. Outside text becomes a quoted literal through json_string, while UpdateState's
 * json is inserted unchanged. send_to_main joins the parts: it finds window "main" and passes the
 * script with its delivery mode to eval, or to reload for a Reload.
 */
#include "page/message.hpp"

#include "text/utf8.hpp"

namespace page {

namespace {

// name and detail are pasted in unchanged, so detail must already be a script expression, such as
// a json_string result or the literal true.
std::string custom_event(std::string_view name, std::string_view detail) {
    std::string script = "window.dispatchEvent(new CustomEvent('";
    script += name;
    script += "', { detail: ";
    script += detail;
    script += " }))";
    return script;
}

// Sets the page global to the value, then dispatches the event with the same value as detail, so
// that a page that starts listening late still finds the last value.
std::string global_and_event(std::string_view global, std::string_view name, std::string_view value) {
    std::string script = "window.";
    script += global;
    script += " = ";
    script += value;
    script += "; ";
    script += custom_event(name, value);
    return script;
}

// Merges the lambdas into one callable whose overloaded operator() lets std::visit pick the one
// for the held alternative.
template <typename... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// clang 14, which the fuzz build uses, does not deduce an aggregate's arguments by itself.
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

std::string script(const Message& message) {
    return std::visit(
        Overloaded{
            [](const Failure& m) {
                // The text goes in as a JSON string literal and is assigned to textContent, so it
                // is shown as text and never parsed as markup.
                return "document.body.classList.add('failed'); "
                       "document.getElementById('said').textContent = " +
                       json_string(m.message);
            },
            [](const Folder& m) { return custom_event("mirok-folder", json_string(m.path)); },
            [](const Drag& m) {
                // The drag state travels as a bare boolean literal, which is true only for
                // DragOver::folder.
                return custom_event("mirok-drag", m.over == DragOver::folder ? "true" : "false");
            },
            [](const Link& m) { return global_and_event("mirokLink", "mirok-link", json_string(m.route)); },
            [](const UpdateState& m) { return global_and_event("mirokUpdate", "mirok-update", m.json); },
            [](const ToggleSidebar&) {
                return std::string("window.dispatchEvent(new Event('mirok-sidebar'))");
            },
            [](const OrganisationServer&) {
                return std::string("window.dispatchEvent(new Event('mirok-server'))");
            },
            [](const Reload&) { return std::string("location.reload()"); },
        },
        message);
}

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string repaired;
    std::string_view valid = text;
    // Only ill-formed input is copied through the lossy converter; valid text is escaped straight
    // from the caller's bytes.
    if (!text::is_valid_utf8(text)) {
        repaired = text::to_utf8_lossy(text);
        valid = repaired;
    }
    std::string out;
    // Room for the text and its two quotation marks; each escape can still make the string grow
    // past this.
    out.reserve(valid.size() + 2);
    out += '"';
    for (char ch : valid) {
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20) {
                out += "\\u00";
                out += hex[static_cast<unsigned char>(ch) >> 4];
                out += hex[static_cast<unsigned char>(ch) & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

platform::Delivery delivery(const Message& message) {
    using platform::Delivery;
    // Failure is sent again after every load, so it must reach each document only once.
    if (std::holds_alternative<Failure>(message))
        return Delivery::once_per_document;
    // The notice picks the mode. Plain reports go out as parsed. Remembered ones are noted, so
    // that the same text is recorded as given. Replayed ones use once_per_document and are dropped
    // where that text has already arrived.
    if (auto* update = std::get_if<UpdateState>(&message)) {
        switch (update->notice) {
        case UpdateState::Notice::plain:
            return Delivery::parsed;
        case UpdateState::Notice::remembered:
            return Delivery::noted;
        case UpdateState::Notice::replayed:
            return Delivery::once_per_document;
        }
    }
    // Every other message only waits until its document has been parsed.
    return Delivery::parsed;
}

void send_to_main(const platform::App& app, const Message& message) {
    auto main = app.window("main");
    if (!main)
        return;
    // A Reload goes through Window::reload instead of eval, and that path also brings back a page
    // whose process has ended.
    if (std::holds_alternative<Reload>(message))
        (void)main->reload(script(message));
    else
        (void)main->eval(script(message), delivery(message));
}

} // namespace page
