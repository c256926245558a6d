/*
 * Builds update-state JSON and passes it to the page in window "main". A "ready" state is also
 * stored in `Updates::notice` under `notice_lock`, so that replay_update_notice can send it again
 * after the page reloads.
 */
#include "update/notices.hpp"

#include "page/message.hpp"
#include "update/updates.hpp"

namespace roza_mirok::update {

std::string update_state_text(std::string_view state, std::string_view version) {
    // Each value goes through page::json_string before it is placed after its key, so the keys
    // always come out in the order state, then version.
    return "{\"state\":" + page::json_string(state) + ",\"version\":" + page::json_string(version) + "}";
}

std::string update_state_script(std::string_view json) {
    return page::script(page::UpdateState{json});
}

void report_update_state(const platform::App& app, std::string_view state, std::string_view version) {
    std::string text = update_state_text(state, version);
    // Only "ready" is stored and sent as remembered; any other state is sent plainly and leaves an
    // earlier stored notice as it was.
    const bool ready = state == "ready";
    if (ready) {
        auto& updates = app.state<Updates>();
        std::lock_guard lock(updates.notice_lock);
        updates.notice = text;
    }
    publish_update_state(app, text,
                         ready ? page::UpdateState::Notice::remembered : page::UpdateState::Notice::plain);
}

void publish_update_state(const platform::App& app, const std::string& json,
                          page::UpdateState::Notice notice) {
    page::send_to_main(app, page::UpdateState{json, notice});
}

void replay_update_notice(const platform::App& app) {
    std::optional<std::string> notice;
    {
        auto& updates = app.state<Updates>();
        std::lock_guard lock(updates.notice_lock);
        // The notice is copied under the lock, so the lock is no longer held when the message is
        // sent.
        notice = updates.notice;
    }
    // A page that has had this very notice since it was loaded is not told again.
    if (notice)
        publish_update_state(app, *notice, page::UpdateState::Notice::replayed);
}

} // namespace roza_mirok::update
