// The update loop's timing, through a sleep of the test's own: no real 30 s or 4 h waits.
#include "fixture.hpp"
#include "support/eventually.hpp"
#include "update/schedule.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace update_test {
namespace {

using namespace std::chrono_literals;

// Records each sleep the loop asks for, with the number of requests the server had seen by then, and
// returns at once for the first `steps` sleeps; then holds the loop for good.
struct SleepLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::chrono::seconds, std::size_t>> sleeps;
};

TEST(UpdateLoop, FirstCheckAfterTheFirstDelayThenAPeriodAfterEachCheckEnds) {
    Release release;
    release.publish("0.1.4", "p", "0.1.4"); // every check asks the host and finds nothing newer
    auto app = std::make_shared<TestApp>(release.settings_source());
    auto log = std::make_shared<SleepLog>();
    constexpr std::size_t steps = 3;

    roza_mirok::update::Schedule schedule;
    schedule.sleep = [log, &release_ref = release](std::chrono::seconds duration) {
        std::unique_lock lock(log->lock);
        log->sleeps.emplace_back(duration, release_ref.requests());
        log->changed.notify_all();
        if (log->sleeps.size() > steps)
            log->changed.wait(lock, [] { return false; }); // the loop never ends; it is held here
    };
    std::thread([a = app->app(), schedule] { roza_mirok::update::run_update_loop(a, schedule); }).detach();
    {
        std::unique_lock lock(log->lock);
        ASSERT_TRUE(
            log->changed.wait_for(lock, mirok_test::hang_guard, [&] { return log->sleeps.size() > steps; }));
    }
    const auto lines = app->take_lines();
    std::lock_guard lock(log->lock);
    using Sleep = std::pair<std::chrono::seconds, std::size_t>;
    // Nothing is asked before the first delay; each period starts after its check has ended.
    EXPECT_EQ(log->sleeps, (std::vector<Sleep>{{30s, 0}, {14'400s, 1}, {14'400s, 2}, {14'400s, 3}}));
    EXPECT_EQ(lines, std::vector<std::string>(3, "update: this is the newest"));
    EXPECT_TRUE(app->scripts("main").empty()) << "periodic checks tell the page only of a ready update";
}

} // namespace
} // namespace update_test
