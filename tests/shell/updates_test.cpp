#include "running_shell.hpp"

#include "shell/windows.hpp"
#include "update/notices.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

namespace roza_mirok::test {
namespace {

using update::update_state_script;
using update::update_state_text;

TEST(UpdateState, TextIsCompactJsonWithStateThenVersion) {
    struct Case {
        const char* state;
        std::string version;
        std::string text;
    };
    const Case cases[] = {
        {"ready", "0.2.0", R"({"state":"ready","version":"0.2.0"})"},
        {"current", "", R"({"state":"current","version":""})"},
        {"failed", "", R"({"state":"failed","version":""})"},
        {"ready", "1\"2\\3\n", R"({"state":"ready","version":"1\"2\\3\n"})"},
        {"ready", "0.2.0-\xC3\xA9", "{\"state\":\"ready\",\"version\":\"0.2.0-\xC3\xA9\"}"},
        // A version that is not UTF-8 still makes valid JSON: the ill-formed byte becomes U+FFFD.
        {"ready", "0.2.0-\xFF", "{\"state\":\"ready\",\"version\":\"0.2.0-\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_state_text(c.state, c.version), c.text);
    EXPECT_EQ(update_state_text("ready", "0.2.0").size(), 35u);
    EXPECT_EQ(update_state_text("current", "").size(), 32u);
    EXPECT_EQ(update_state_text("failed", "").size(), 31u);
    EXPECT_EQ(
        update_state_script("{}"),
        "window.mirokUpdate = {}; window.dispatchEvent(new CustomEvent('mirok-update', { detail: {} }))");
}

TEST(UpdateState, OnlyAnExactReadyIsRememberedAndReplayed) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    const auto app = shell.app();
    auto notice = [&] {
        auto& updates = app.state<update::Updates>();
        std::lock_guard lock(updates.notice_lock);
        return updates.notice;
    };

    update::report_update_state(app, "Ready", "0.1.9");
    update::report_update_state(app, "ready ", "0.1.9");
    EXPECT_EQ(notice(), std::nullopt);
    update::report_update_state(app, "ready", "0.2.0");
    update::report_update_state(app, "current", "");
    update::report_update_state(app, "failed", "");
    EXPECT_EQ(notice(), update_state_text("ready", "0.2.0"));
    update::report_update_state(app, "ready", "0.3.0");
    EXPECT_EQ(notice(), update_state_text("ready", "0.3.0"));
    EXPECT_EQ(scripts_of(shell, "main").size(), 6u) << "every report is published";

    ASSERT_TRUE(shell.backend().run_on_main([&] { update::replay_update_notice(app); }));
    EXPECT_EQ(scripts_of(shell, "main").back(), update_state_script(update_state_text("ready", "0.3.0")));
}

TEST(UpdateState, ReadyBeforeMainExistsIsReplayedLater) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    const auto app = shell.app();
    ASSERT_TRUE(app.window("main")->close());
    ASSERT_TRUE(shell.backend().sync());
    update::report_update_state(app, "ready", "0.2.0");
    EXPECT_TRUE(shell.backend().window("main")->scripts.empty());
    ASSERT_TRUE(shell.backend().run_on_main(
        [&] { (void)app.create_window(set_window_title(window_builder("main", "index.html"))); }));
    ASSERT_TRUE(shell.backend().run_on_main([&] { update::replay_update_notice(app); }));
    EXPECT_EQ(scripts_of(shell, "main"),
              std::vector{update_state_script(update_state_text("ready", "0.2.0"))});
}

} // namespace
} // namespace roza_mirok::test
