#include "running_shell.hpp"

#include "shell/windows.hpp"
#include "update/notices.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
    EXPECT_EQ(shell.scripts("main").size(), 6u) << "every report is published";

    // The page has had the newest notice; the next page loaded gets it from the replay.
    ASSERT_TRUE(shell.backend().run_on_main([&] { update::replay_update_notice(app); }));
    EXPECT_EQ(shell.scripts("main").size(), 6u);
    ASSERT_TRUE(shell.backend().fire_page_load("main", platform::PageLoadEvent::finished,
                                               "app://localhost/index.html"));
    EXPECT_EQ(shell.scripts("main").size(), 7u);
    EXPECT_EQ(shell.scripts("main").back(), update_state_script(update_state_text("ready", "0.3.0")));
}

// A notice reaches the page shown when it is sent: while another page is fetched, the one on
// screen; once the next page's document has come, that one when it has been parsed, unless yet
// another replaces it first. A page loaded later never gets it.
TEST(UpdateState, AFailedNoticeSentDuringALoadNeverReachesALaterPage) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    const auto app = shell.app();
    auto& backend = shell.backend();
    const std::string failed = update_state_script(update_state_text("failed", ""));
    const std::string page = "http://127.0.0.1:4567/";

    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::started, page));
    update::report_update_state(app, "failed", "");
    EXPECT_EQ(shell.scripts("main"), std::vector{failed}) << "the page on screen gets it at once";
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, page));
    EXPECT_EQ(shell.scripts("main"), std::vector{failed});

    // The next page's document has come but is not parsed: the notice waits for it.
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::started, page + "a"));
    ASSERT_TRUE(backend.fire_commit("main", page + "a"));
    update::report_update_state(app, "failed", "");
    EXPECT_EQ(shell.scripts("main").size(), 1u);
    ASSERT_TRUE(backend.fire_parsed("main"));
    EXPECT_EQ(shell.scripts("main"), (std::vector{failed, failed}));
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, page + "a"));

    // Replaced before it was parsed, the document never gets it, nor does the one after it.
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::started, page + "b"));
    ASSERT_TRUE(backend.fire_commit("main", page + "b"));
    update::report_update_state(app, "failed", "");
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::started, page + "c"));
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, page + "c"));
    EXPECT_EQ(shell.scripts("main"), (std::vector{failed, failed}));
}

// A "ready" notice reported while a page loads reaches it once, though the page-load hook replays
// it when the load finishes; every page loaded afterwards gets it once from the replay.
TEST(UpdateState, EachLoadedPageGetsTheReadyNoticeOnce) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    const auto app = shell.app();
    auto& backend = shell.backend();
    const std::string ready = update_state_script(update_state_text("ready", "0.2.0"));
    const std::string page = "http://127.0.0.1:4567/";
    auto count = [&] { return std::ranges::count(shell.scripts("main"), ready); };

    // Parsed, with an image still on its way.
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::started, page));
    ASSERT_TRUE(backend.fire_commit("main", page));
    ASSERT_TRUE(backend.fire_parsed("main"));
    update::report_update_state(app, "ready", "0.2.0");
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, page));
    EXPECT_EQ(count(), 1);

    // Not yet parsed: the report waits, and the replay adds nothing.
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::started, page + "a"));
    ASSERT_TRUE(backend.fire_commit("main", page + "a"));
    update::report_update_state(app, "ready", "0.2.0");
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, page + "a"));
    EXPECT_EQ(count(), 2);

    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, page + "b"));
    EXPECT_EQ(count(), 3);
    // A report in a page that has it already still reaches it: the page may be waiting for an
    // answer to its own request for a check.
    update::report_update_state(app, "ready", "0.2.0");
    EXPECT_EQ(count(), 4);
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
    EXPECT_EQ(shell.scripts("main"), std::vector{update_state_script(update_state_text("ready", "0.2.0"))});
}

} // namespace
} // namespace roza_mirok::test
