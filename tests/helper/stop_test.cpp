#include "os/process.hpp"
#include "platform/testing/testing.hpp"
#include "shell/helper_stop.hpp"
#include "shell/run_events.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <thread>

using namespace roza_mirok;
using namespace test_support;
using namespace std::chrono_literals;

namespace {

os::Child spawn_with_input(std::vector<std::string> argv) {
    os::SpawnRequest request;
    request.program = argv.front();
    request.args.assign(argv.begin() + 1, argv.end());
    request.env = os::current_environment();
    request.in = os::Stdio::pipe();
    auto child = os::spawn(request);
    EXPECT_TRUE(child);
    return std::move(*child);
}

bool is_reaped(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(StopHelper, AHelperThatEndsOnEndOfInputIsCollectedWithoutASignal) {
    Helper helper;
    helper.child = spawn_with_input({"/bin/sh", "-c", "cat >/dev/null; exit 7"});
    pid_t pid = helper.child->pid;
    auto status = stop_helper(helper);
    EXPECT_FALSE(helper.child);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_TRUE(is_reaped(pid));
}

TEST(StopHelper, AHelperThatIgnoresItsInputIsKilledAfterTheGracePeriod) {
    Helper helper;
    helper.child = spawn_with_input(
        {"python3", "-c",
         "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(3600)"});
    pid_t pid = helper.child->pid;
    auto status = stop_helper(helper, {.grace = 300ms, .pause = 50ms});
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(is_reaped(pid));
}

TEST(StopHelper, NoHelperNothingToStop) {
    Helper helper;
    EXPECT_EQ(stop_helper(helper), std::nullopt);
}

TEST(StopHelper, AtExitUsesTheApplicationsRecord) {
    auto backend = std::make_shared<RecordingBackend>();
    backend->manage(std::make_shared<Helper>());
    platform::App app(backend);
    app.state<Helper>().child = spawn_with_input({"/bin/sh", "-c", "cat >/dev/null"});
    pid_t pid = app.state<Helper>().child->pid;
    stop_helper_at_exit(app);
    EXPECT_FALSE(app.state<Helper>().child);
    EXPECT_TRUE(is_reaped(pid));
}

TEST(StopHelper, TheExitRunEventStopsTheHelperOnTheMainThread) {
    platform::Builder builder;
    builder.manage(std::make_shared<Helper>());
    builder.setup_hook([](platform::App&) -> platform::Result<> { return {}; });
    auto runner = platform::testing::build(std::move(builder), {});
    ASSERT_TRUE(runner);
    auto backend = (*runner)->backend();
    std::thread main([&] {
        (*runner)->run(
            [](platform::App& app, const platform::RunEvent& event) { handle_run_event(app, event); });
    });
    ASSERT_TRUE(backend->wait_until_ready());
    platform::App app(backend);
    app.state<Helper>().child = spawn_with_input({"/bin/sh", "-c", "cat >/dev/null"});
    pid_t pid = app.state<Helper>().child->pid;
    backend->exit(0);
    main.join();
    EXPECT_FALSE(app.state<Helper>().child);
    EXPECT_TRUE(is_reaped(pid));
}
