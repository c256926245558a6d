/*
 * Tests how the shell reveals its main window and closes the splash once helper pages load, how
 * failed or late loads turn into the failure page, and how a stored ready notice is replayed into
 * each finished page. Each test starts a RunningShell and drives page-load, main-thread and
 * other-thread events through its backend. It then compares the backend's journal of window
 * operations, the per-window flags and counters, and the scripts each window received against
 * expected values. journal_after_setup cuts away the set-up entries, and tests that act before the
 * event under test also subtract what was already recorded.
 */
#include "running_shell.hpp"

#include "shell/supervision/hand_over.hpp"
#include "shell/supervision/helper.hpp"
#include "shell/supervision/helper_start.hpp"
#include "update/notices.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace roza_mirok::test {
namespace {

using platform::PageLoadEvent;

// The three journal entries a full reveal produces, in this order: main is shown, then focused,
// and the splash is closed last.
const std::vector<std::string> reveal_journal = {"show main", "focus main", "close splash"};

// The journal entries after set-up, which ends with the window-event registration.
std::vector<std::string> journal_after_setup(RunningShell& shell) {
    // Syncing before the read lets queued work, such as the deferred splash close, reach the
    // journal.
    shell.backend().sync();
    auto journal = shell.backend().journal();
    auto start = std::find(journal.begin(), journal.end(), "on_window_event main");
    // If the registration entry is absent, the whole journal is returned rather than an empty one.
    return start == journal.end() ? journal : std::vector<std::string>(start + 1, journal.end());
}

// Puts a ready notice for version into the shared update state, giving finished page loads a
// notice to replay.
void remember_ready(RunningShell& shell, const std::string& version) {
    auto& updates = shell.app().state<update::Updates>();
    // The notice is shared across threads, so it is written only while notice_lock is held.
    std::lock_guard lock(updates.notice_lock);
    updates.notice = update::update_state_text("ready", version);
}

// A finished load in main reveals it only when the address is a helper page and not the entry
// page.
TEST(PageLoad, FinishedHelperPagesOtherThanTheEntryRevealMain) {
    struct Case {
        const char* address;
        bool reveals;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4567/desktop/enter?key=0123abcd", false},
        {"http://127.0.0.1:4567/", true},
        {"http://127.0.0.1:4567/projects/demo?tab=files#top", true},
        {"http://127.0.0.1:4567/desktop/enter/", true},
        {"http://127.0.0.1:4567/desktop", true},
        {"https://127.0.0.1:9/desktop/enter2", true},
        {"http://localhost:4567/", false},
        {"http://127.0.0.2:4567/", false},
        {"app://localhost/index.html", false},
        {"app://localhost/splash.html", false},
    };
    for (const auto& c : cases) {
        // A fresh shell per case, so that one case's reveal cannot hide the next one's.
        RunningShell shell;
        ASSERT_TRUE(shell.ready());
        ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::finished, c.address));
        // A revealing case must add exactly the three reveal entries; any other case must add
        // nothing.
        const auto expected = c.reveals ? reveal_journal : std::vector<std::string>{};
        EXPECT_EQ(journal_after_setup(shell), expected) << c.address;
        EXPECT_EQ(shell.backend().window("main")->visible, c.reveals) << c.address;
        EXPECT_EQ(shell.backend().window("main")->focused, c.reveals) << c.address;
        // The splash stays open exactly when main was not revealed.
        EXPECT_EQ(shell.backend().window("splash")->open, !c.reveals) << c.address;
    }
}

// Started loads neither reveal nor replay, even with a ready notice stored that a finished load
// would deliver.
TEST(PageLoad, StartedLoadsDoNothing) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    remember_ready(shell, "0.2.0");
    for (auto address : {"http://127.0.0.1:4567/", "app://localhost/index.html"})
        ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::started, address));
    EXPECT_TRUE(journal_after_setup(shell).empty());
    EXPECT_TRUE(shell.scripts("main").empty());
}

// A helper page that fails to load while only the splash is up (the helper ended right after its
// readiness reply) shows the failure page; any other failed load, and any failed load once "main"
// has been revealed, changes nothing: no script, no reveal, no deep-link delivery or notice replay.
TEST(PageLoad, AFailedHelperPageBeforeTheRevealShowsTheFailurePage) {
    struct Case {
        const char* address;
        bool revealed_before;
        bool shows_failure;
    };
    // Unlike finished loads, a failed load of the entry page counts here as well; a non-helper
    // host or the embedded page never shows the failure.
    const Case cases[] = {
        {"http://127.0.0.1:4567/desktop/enter?key=0123abcd", false, true},
        {"http://127.0.0.1:4567/", false, true},
        {"http://127.0.0.1:4567/", true, false},
        {"http://localhost:4567/", false, false},
        {"app://localhost/index.html", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << (c.revealed_before ? " after the reveal" : ""));
        RunningShell shell;
        ASSERT_TRUE(shell.ready());
        // A stored notice makes any wrong replay on a failed load visible in the scripts.
        remember_ready(shell, "0.2.0");
        if (c.revealed_before) {
            // Revealing first puts main past the point where a failed load may still show the
            // failure page.
            ASSERT_TRUE(shell.backend().run_on_main([&] { show_main_window(shell.app()); }));
        }
        // What is already in the journal, including any reveal from above, is recorded so that
        // only the failed load's own entries are compared.
        const auto before = journal_after_setup(shell);
        ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::failed, c.address));
        auto journal = journal_after_setup(shell);
        // Drops the recorded prefix; this relies on the failed load only appending to the journal.
        journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before.size()));
        if (c.shows_failure) {
            // Exactly one script, the failure message, and no notice replay even though a notice
            // is stored.
            EXPECT_EQ(shell.scripts("main"),
                      std::vector<std::string>{failure_script(helper_page_did_not_load)});
            // Showing the failure page also reveals main and closes the splash.
            EXPECT_EQ(journal, reveal_journal);
        } else {
            EXPECT_TRUE(shell.scripts("main").empty());
            EXPECT_TRUE(journal.empty()) << testing::PrintToString(journal);
        }
        // In every case, failing or not, the backend reports main at the embedded page's address
        // afterwards.
        EXPECT_EQ(shell.backend().window("main")->address, "app://localhost/index.html");
    }
}

// At the entry page's bound the hidden main window is sent to the embedded page; a helper page
// that finishes meanwhile reveals nothing, and the embedded page's load shows the failure page.
// With the main window already on screen the bound changes nothing.
TEST(PageLoad, AtTheEntryPagesBoundTheEmbeddedPageShowsTheFailure) {
    // Runs once with main hidden and once with main already shown directly through its window,
    // without show_main_window.
    for (bool revealed_before : {false, true}) {
        SCOPED_TRACE(revealed_before ? "main on screen" : "main hidden");
        RunningShell shell;
        ASSERT_TRUE(shell.ready());
        if (revealed_before) {
            // A direct show only changes visibility, so the splash stays open as in the hidden
            // run.
            ASSERT_TRUE(shell.backend().run_on_main([&] { (void)shell.app().window("main")->show(); }));
        }
        const auto before = journal_after_setup(shell);
        // The call runs on the main thread, and the sync after it lets any queued navigation reach
        // the backend before the checks.
        ASSERT_TRUE(shell.backend().run_on_main([&] { give_up_on_entry_page(shell.app()); }));
        ASSERT_TRUE(shell.backend().sync());
        // With main hidden the watch stays in giving_up until the embedded page loads; with main
        // on screen it ends at once.
        EXPECT_EQ(shell.app().state<Helper>().entry.stage(),
                  revealed_before ? EntryWatch::Stage::ended : EntryWatch::Stage::giving_up);
        const auto navigations = shell.backend().window("main")->navigations;
        if (revealed_before) {
            EXPECT_TRUE(navigations.empty());
            // With main already shown nothing more is checked; the hidden run goes on to the
            // embedded page's load.
            continue;
        }
        EXPECT_EQ(navigations, std::vector<std::string>{"app://localhost/index.html"});

        ASSERT_TRUE(
            shell.backend().fire_page_load("main", PageLoadEvent::finished, "http://127.0.0.1:4567/"));
        // While giving up, a finished helper page must neither reveal main nor add to the journal.
        EXPECT_EQ(journal_after_setup(shell), before) << "a helper page revealed the window";
        ASSERT_TRUE(
            shell.backend().fire_page_load("main", PageLoadEvent::finished, "app://localhost/index.html"));
        // The finished embedded load puts the failure message on the page; only then is main
        // revealed and the watch ended.
        EXPECT_EQ(shell.scripts("main"), std::vector<std::string>{failure_script(helper_page_did_not_load)});
        auto journal = journal_after_setup(shell);
        journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(journal, reveal_journal);
        EXPECT_EQ(shell.app().state<Helper>().entry.stage(), EntryWatch::Stage::ended);
    }
}

// No script goes out until a notice is stored; after that, every finished load gets the same
// notice script once, on any page and even for the same address twice.
TEST(PageLoad, EveryFinishedLoadReplaysTheReadyNotice) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    ASSERT_TRUE(
        shell.backend().fire_page_load("main", PageLoadEvent::finished, "app://localhost/index.html"));
    EXPECT_TRUE(shell.scripts("main").empty()) << "no notice yet";

    remember_ready(shell, "0.2.0");
    // The script sets window.mirokUpdate to the notice JSON and then dispatches a mirok-update
    // event that carries the same JSON as its detail.
    const std::string script = "window.mirokUpdate = {\"state\":\"ready\",\"version\":\"0.2.0\"}; "
                               "window.dispatchEvent(new CustomEvent('mirok-update', { detail: "
                               "{\"state\":\"ready\",\"version\":\"0.2.0\"} }))";
    for (auto address : {"app://localhost/index.html", "http://127.0.0.1:4567/desktop/enter?key=ab",
                         "http://127.0.0.1:4567/", "http://127.0.0.1:4567/"})
        ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::finished, address));
    // Four finished loads give four identical scripts: repeats are not suppressed.
    EXPECT_EQ(shell.scripts("main"), std::vector<std::string>(4, script));
}

// The failure page's message lives in the embedded page only: each time that page loads anew (a
// reload), the message is put on it again; other pages never get it.
TEST(PageLoad, TheEmbeddedPageShowsTheFailureAgainWhenItLoadsAnew) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    const std::string failure = failure_script(helper_did_not_start);
    // show_failure_page sends its script at once, before any load.
    ASSERT_TRUE(shell.backend().run_on_main([&] { show_failure_page(shell.app(), helper_did_not_start); }));
    EXPECT_EQ(shell.scripts("main"), std::vector{failure});
    for (auto address : {"app://localhost/index.html", "app://localhost/splash.html",
                         "http://127.0.0.1:4567/", "app://localhost/index.html"})
        ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::finished, address));
    // Three copies: the one sent directly plus one for each of the two loads of index.html; the
    // splash and helper addresses get nothing.
    EXPECT_EQ(shell.scripts("main"), (std::vector{failure, failure, failure}));
}

// On the main thread, show_main_window shows and focuses main before it returns but leaves the
// splash close queued; the close appears only after the journal helper syncs.
TEST(ShowMainWindow, OnTheMainThreadShowsAtOnceAndQueuesTheSplashClose) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    bool visible_on_return = false;
    bool splash_open_on_return = false;
    ASSERT_TRUE(backend.run_on_main([&] {
        show_main_window(shell.app());
        visible_on_return = backend.window("main")->visible && backend.window("main")->focused;
        // Read inside the callback, before queued work can run, so the splash must still be
        // reachable here.
        splash_open_on_return = shell.app().window("splash").has_value();
    }));
    EXPECT_TRUE(visible_on_return);
    EXPECT_TRUE(splash_open_on_return) << "the close must be queued, not done at once";
    EXPECT_EQ(journal_after_setup(shell), reveal_journal);
    EXPECT_FALSE(shell.app().window("splash"));
}

TEST(ShowMainWindow, FromAnotherThreadAsTheFailureDisplayDoes) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    // A call from a plain thread must still produce the same three journal entries once its work
    // reaches the main thread.
    std::thread helper_start([app = shell.app()] { show_main_window(app); });
    helper_start.join();
    EXPECT_EQ(journal_after_setup(shell), reveal_journal);
    EXPECT_TRUE(shell.backend().window("main")->visible);
    EXPECT_TRUE(shell.backend().window("main")->focused);
    EXPECT_FALSE(shell.backend().window("splash")->open);
}

TEST(ShowMainWindow, VisibleMainIsLeftAloneAndTheSplashStillCloses) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    // main is made visible directly, without going through show_main_window.
    ASSERT_TRUE(shell.backend().run_on_main([&] { (void)shell.app().window("main")->show(); }));
    ASSERT_TRUE(shell.backend().run_on_main([&] { show_main_window(shell.app()); }));
    // show_main_window neither shows nor focuses a window that is already visible, but it still
    // closes the splash.
    EXPECT_EQ(journal_after_setup(shell), (std::vector<std::string>{"show main", "close splash"}));
    EXPECT_EQ(shell.backend().window("main")->focuses, 0);
}

TEST(ShowMainWindow, FailedVisibilityQueryCountsAsVisible) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    // With the visibility query failing, main is treated as visible: show and focus are skipped,
    // the splash still closes, and main stays hidden.
    shell.backend().fail_visibility("main");
    ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::finished, "http://127.0.0.1:4567/"));
    EXPECT_EQ(journal_after_setup(shell), std::vector<std::string>{"close splash"});
    EXPECT_FALSE(shell.backend().window("main")->visible);
}

TEST(ShowMainWindow, SecondCallChangesNothing) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    ASSERT_TRUE(shell.backend().run_on_main([&] { show_main_window(shell.app()); }));
    // The sync lets the first call's queued splash close finish before the second call runs.
    ASSERT_TRUE(shell.backend().sync());
    ASSERT_TRUE(shell.backend().run_on_main([&] { show_main_window(shell.app()); }));
    EXPECT_EQ(journal_after_setup(shell), reveal_journal);
    // One show and one focus across both calls.
    EXPECT_EQ(shell.backend().window("main")->shows, 1);
    EXPECT_EQ(shell.backend().window("main")->focuses, 1);
}

TEST(ShowMainWindow, LaterHelperPagesDoNotShowItAgain) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    ASSERT_TRUE(shell.backend().fire_page_load("main", PageLoadEvent::finished, "http://127.0.0.1:4567/"));
    ASSERT_TRUE(
        shell.backend().fire_page_load("main", PageLoadEvent::finished, "http://127.0.0.1:4567/next"));
    // A second helper page after the reveal leaves the show count at one.
    EXPECT_EQ(shell.backend().window("main")->shows, 1)
        << "a visible main window does not take the focus again";
}

TEST(ShowMainWindow, WithoutMainTheSplashStillCloses) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    // Closing main first, and the sync records that close before show_main_window runs.
    ASSERT_TRUE(shell.app().window("main")->close());
    ASSERT_TRUE(shell.backend().sync());
    std::thread other([app = shell.app()] { show_main_window(app); });
    other.join();
    // With main gone, the only entry added after the earlier close of main is the splash close.
    EXPECT_EQ(journal_after_setup(shell), (std::vector<std::string>{"close main", "close splash"}));
}

// The message is embedded as a JSON string literal, so its quotes and newline arrive escaped
// inside the textContent assignment, which follows the class that marks the body as failed.
TEST(FailureScript, QuotesTheMessageAsJson) {
    EXPECT_EQ(failure_script("say \"no\"\nnow"),
              "document.body.classList.add('failed'); document.getElementById('said').textContent = "
              "\"say \\\"no\\\"\\nnow\"");
}

} // namespace
} // namespace roza_mirok::test
