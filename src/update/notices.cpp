#include "update/notices.hpp"

#include "update/updates.hpp"

#include <nlohmann/json.hpp>

namespace roza_mirok::update {

std::string update_state_text(std::string_view state, std::string_view version) {
    nlohmann::ordered_json object;
    object["state"] = std::string(state);
    object["version"] = std::string(version);
    // Invalid UTF-8 in a version text must not stop the report, so it is replaced rather than
    // thrown on.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string update_state_script(std::string_view json) {
    std::string script = "window.mirokUpdate = ";
    script += json;
    script += "; window.dispatchEvent(new CustomEvent('mirok-update', { detail: ";
    script += json;
    script += " }))";
    return script;
}

void report_update_state(const platform::App& app, std::string_view state, std::string_view version) {
    std::string text = update_state_text(state, version);
    if (state == "ready") {
        auto& updates = app.state<Updates>();
        std::lock_guard lock(updates.notice_lock);
        updates.notice = text;
    }
    publish_update_state(app, text);
}

void publish_update_state(const platform::App& app, const std::string& json) {
    if (auto main = app.window("main"))
        (void)main->eval(update_state_script(json));
}

void replay_update_notice(const platform::App& app) {
    std::optional<std::string> notice;
    {
        auto& updates = app.state<Updates>();
        std::lock_guard lock(updates.notice_lock);
        notice = updates.notice;
    }
    if (notice)
        publish_update_state(app, *notice);
}

} // namespace roza_mirok::update
