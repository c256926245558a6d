// The update check against a real HTTPS server on 127.0.0.1 and the testing platform.
#include "fixture.hpp"
#include "update/check.hpp"
#include "update/manual_check.hpp"
#include "update/notices.hpp"

#include <gtest/gtest.h>

namespace update_test {
namespace {

using roza_mirok::update::check_for_update;
using roza_mirok::update::CheckKind;

// Runs one check and gives the lines it wrote.
std::vector<std::string> check_and_read_lines(TestApp& app, CheckKind kind) {
    // Takes and discards whatever earlier steps wrote, so the lines returned below belong to this
    // check alone.
    app.take_lines();
    check_for_update(app.app(), kind);
    return app.take_lines();
}

using Lines = std::vector<std::string>;

// For each kind of check, a fresh app downloads the newer release once. Later checks of either
// kind find the stored download, make no request and only send the ready state to the page again.
TEST(UpdateCheck, NewerVersionIsDownloadedKeptAndAnnouncedThenOnlyReannounced) {
    Release release;
    // The manifest's leading "v" is not part of the version the page and the log see.
    release.publish("v0.2.0", "package bytes of 0.2.0", "0.2.0");
    for (auto kind : {CheckKind::periodic, CheckKind::manual}) {
        // A new TestApp for each kind, so the manual pass does not start with the download the
        // periodic pass stored.
        TestApp app(release.settings_source());
        const auto requests_before = release.requests();
        EXPECT_EQ(check_and_read_lines(app, kind), Lines{"update: 0.2.0 downloaded, waiting for a restart"});
        EXPECT_EQ(release.requests(), requests_before + 2) << "the manifest and the package";
        // Unlike in the failure cases, even a periodic check that downloads tells the page it is
        // ready.
        EXPECT_EQ(app.scripts("main"), std::vector{state_script("ready", "0.2.0")});
        {
            auto& updates = app.updates();
            std::lock_guard lock(updates.downloaded_lock);
            ASSERT_TRUE(updates.downloaded);
            EXPECT_EQ(updates.downloaded->update.version, "0.2.0");
            EXPECT_EQ(std::string(updates.downloaded->package.begin(), updates.downloaded->package.end()),
                      release.package());
        }
        // The temporary lock_guard lives to the end of the full expression, so notice is read
        // while notice_lock is held.
        EXPECT_EQ((std::lock_guard(app.updates().notice_lock), app.updates().notice),
                  roza_mirok::update::update_state_text("ready", "0.2.0"));

        // With an update waiting, any check only says so again: no line, no request.
        for (auto again : {CheckKind::periodic, CheckKind::manual}) {
            EXPECT_EQ(check_and_read_lines(app, again), Lines{});
            EXPECT_EQ(release.requests(), requests_before + 2);
        }
        // Three ready scripts: one from the download and one from each of the two repeated checks.
        EXPECT_EQ(app.scripts("main"), std::vector<std::string>(3, state_script("ready", "0.2.0")));
    }
}

// Each failing or up-to-date case runs once as a periodic and once as a manual check, against a
// fresh TestApp whose settings carry the case's stall and size limits. Every run must leave no
// download and no notice.
TEST(UpdateCheck, OutcomesReachTheLogAlwaysAndThePageOnlyForManualChecks) {
    Release release;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;                        // empty: any one "could not check" line
        std::optional<std::string> manual_state; // sent to the page by a manual check
        // The three limits default to the updater's own values; a case lowers one of them to
        // provoke a stall or a size refusal.
        std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
        std::uint64_t manifest_limit = updater::Settings{}.manifest_limit;
        std::uint64_t package_limit = updater::Settings{}.package_limit;
    };
    const std::string other_version_text =
        "The update was signed for version 0.2.1 but the update endpoint announced version 0.2.0. The "
        "endpoint "
        "response may have been tampered with to force installing a different release.";
    // The 300 ms matches the stall_limit given to the two stalling cases below.
    const std::string stalled = "the server sent nothing for 300 ms; the transfer was given up";
    // Serves the manifest of a published 0.2.0 with `manifest` merged into its route and `package`
    // into the package's.
    auto publish_and_change = [&](const nlohmann::json& manifest, const nlohmann::json& package) {
        // A 100 000-byte package exceeds the 64 KiB (65 536-byte) package limit of the last case.
        release.publish("0.2.0", std::string(100'000, 'p'), "0.2.0");
        // Rereads the routes the publish just wrote and merges the case's extra keys into the
        // route they name, so status and body stay as published.
        auto routes = nlohmann::json::parse(read_file(release.server().dir() / "routes.json"));
        if (manifest.is_object())
            routes["/download/latest.json"].update(manifest);
        if (package.is_object())
            routes["/roza-mirok.tar.gz"].update(package);
        release.server().set_routes(routes);
    };
    const std::vector<Case> cases = {
        {"same version", [&] { release.publish("0.1.4", "p", "0.1.4"); }, "update: this is the newest",
         "current"},
        {"pre-release of the running version", [&] { release.publish("0.1.4-rc.1", "p", "0.1.4-rc.1"); },
         "update: this is the newest", "current"},
        {"manifest answers 500",
         [&] {
             release.set_manifest_route({{"status", 500}});
         },
         "update: could not check: Could not fetch a valid release JSON from the remote", "failed"},
        {"manifest is not JSON",
         [&] {
             // The parser's wording is not pinned here, so line stays empty and any single
             // could-not-check line is accepted.
             release.set_manifest_route({{"status", 200}, {"body", "<html>"}});
         },
         "", "failed"},
        {"manifest stalls mid-body",
         [&] {
             // The server's stall option on the manifest route, combined with this case's 300 ms
             // stall limit, makes the client give up mid-body.
             publish_and_change({{"stall", 30}}, {});
         },
         "update: could not check: " + stalled, "failed", std::chrono::milliseconds(300)},
        {"package missing",
         [&] {
             // The manifest keeps the real signature but points at a path with no route, so only
             // the package request fails, with 404.
             release.publish("0.2.0", "p", "0.2.0");
             release.server().set_routes(
                 {{"/download/latest.json",
                   {{"status", 200},
                    {"body", nlohmann::json{{"version", "0.2.0"},
                                            {"url", release.server().url("/gone.tar.gz")},
                                            {"signature", release.signature()}}
                                 .dump()}}}});
         },
         "update: download failed: Download request failed with status: 404 Not Found", "failed"},
        {"package signed for another version", [&] { release.publish("0.2.0", "p", "0.2.1"); },
         "update: download failed: " + other_version_text, "failed"},
        {"package stalls mid-body",
         [&] {
             // The same stall, put on the package route, fails the download rather than the check.
             publish_and_change({}, {{"stall", 50'000}});
         },
         "update: download failed: " + stalled, "failed", std::chrono::milliseconds(300)},
        {"manifest without a length past its limit",
         [&] {
             // With no announced length and the manifest limit lowered to 100 bytes, the transfer
             // is cut once more than 100 bytes have arrived.
             publish_and_change({{"length", "none"}}, {});
         },
         "update: could not check: the release manifest is too large: more than 100 bytes arrived; the "
         "transfer was given up",
         "failed", std::chrono::seconds(60), 100},
        {"package announced above its limit", [&] { publish_and_change({}, {}); },
         "update: download failed: the package is too large: the server announced 100000 bytes, more than "
         "the limit of 64 KiB",
         "failed", std::chrono::seconds(60), updater::Settings{}.manifest_limit, 64 * 1024},
    };
    // Cases run in order, and each rearranges the server itself, so no case depends on the routes
    // an earlier one left.
    for (const auto& c : cases) {
        for (auto kind : {CheckKind::periodic, CheckKind::manual}) {
            SCOPED_TRACE(std::string(c.name) + (kind == CheckKind::manual ? ", manual" : ", periodic"));
            c.arrange();
            // Each call returns the release's settings with the case's three limits written over
            // them; mutable lets the captured copy be changed.
            TestApp app([settings = release.settings(), &c]() mutable {
                settings.stall_limit = c.stall_limit;
                settings.manifest_limit = c.manifest_limit;
                settings.package_limit = c.package_limit;
                return settings;
            });
            const auto lines = check_and_read_lines(app, kind);
            // An empty expected line accepts exactly one line that begins with the could-not-check
            // prefix.
            if (c.line.empty())
                EXPECT_TRUE(lines.size() == 1 && lines[0].starts_with("update: could not check: "))
                    << testing::PrintToString(lines);
            else
                EXPECT_EQ(lines, Lines{c.line});
            std::vector<std::string> expected;
            // Periodic checks send nothing to the page; a manual check sends the case's state with
            // an empty version.
            if (kind == CheckKind::manual && c.manual_state)
                expected.push_back(state_script(*c.manual_state, ""));
            EXPECT_EQ(app.scripts("main"), expected);
            // No failing or up-to-date outcome leaves a stored download or a notice behind.
            EXPECT_EQ(app.downloaded_version(), std::nullopt);
            EXPECT_EQ((std::lock_guard(app.updates().notice_lock), app.updates().notice), std::nullopt);
        }
    }
}

// A plain-http endpoint makes creating the client fail. The check reports this in its line and,
// being manual, sends failed to the page.
TEST(UpdateCheck, ClientThatCannotBeMadeFailsTheCheck) {
    TestApp app([] { return test_settings({"http://127.0.0.1:1/download/latest.json"}, "/nonexistent"); });
    EXPECT_EQ(
        check_and_read_lines(app, CheckKind::manual),
        Lines{"update: could not check: the update endpoint http://127.0.0.1:1/download/latest.json does "
              "not use https"});
    EXPECT_EQ(app.scripts("main"), std::vector{state_script("failed", "")});
}

TEST(UpdateCheck, ManualChecksRunOnThreadsOfTheirOwnAndAreNotSerialised) {
    Release release;
    release.publish("0.2.0", "package bytes of 0.2.0", "0.2.0");
    // The server answers the manifest only once both checks have asked for it. Checks that ran one
    // after the other, or on the caller's thread, would leave the first request alone until its stall
    // limit, and that check would fail.
    auto routes = nlohmann::json::parse(read_file(release.server().dir() / "routes.json"));
    routes["/download/latest.json"]["gather"] = 2;
    release.server().set_routes(routes);
    TestApp app(release.settings_source());
    // start_manual_check returns before its check ends, so both checks are under way before either
    // can finish.
    roza_mirok::update::start_manual_check(app.app());
    roza_mirok::update::start_manual_check(app.app());
    // The checks run on other threads, so the test waits until both have sent their state to the
    // page before reading lines.
    EXPECT_TRUE(app.wait_for_scripts("main", 2));
    const auto lines = app.take_lines();
    EXPECT_EQ(app.scripts("main"), std::vector<std::string>(2, state_script("ready", "0.2.0")));
    EXPECT_EQ(app.downloaded_version(), "0.2.0");
    // Both found the update before either had stored it: each downloaded it and says so.
    EXPECT_EQ(lines, Lines(2, "update: 0.2.0 downloaded, waiting for a restart"));
}

} // namespace
} // namespace update_test
