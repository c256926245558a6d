/*
 * Tests stop_helper, which ends the process held in a Helper record and returns its wait status,
 * or nullopt when the record holds no helper. Helper children get a piped standard input, so a
 * helper that ends at end of input is collected with its own exit status. A helper that ignores
 * both end of input and SIGTERM is killed with SIGKILL after the ManualClock has moved 3 seconds.
 * Later tests run the stop while launch_helper or login_shell_env is still starting on another
 * thread. They check through /proc that no child of the test process is left, and that a stopped
 * record refuses what is put into it afterwards.
 */
#include "os/process.hpp"
#include "platform/testing/testing.hpp"
#include "shell/helper_stop.hpp"
#include "shell/run_events.hpp"
#include "shell/supervision/helper_start.hpp"
#include "shell/supervision/login_shell.hpp"
#include "support.hpp"
#include "support/manual_clock.hpp"
#include "support/running_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

using namespace roza_mirok;
using namespace test_support;
using namespace mirok_test;
using namespace std::chrono_literals;

namespace {

// Spawns argv's first entry with the rest as arguments, the test's own environment and a piped
// standard input; argv must hold at least the program.
os::Child spawn_with_input(std::vector<std::string> argv) {
    os::SpawnRequest request;
    request.program = argv.front();
    request.args.assign(argv.begin() + 1, argv.end());
    request.env = os::current_environment();
    // The pipe keeps the child's input open, so cat or the deaf helper keeps running until the
    // write end held by the Child is closed.
    request.in = os::Stdio::pipe();
    auto child = os::spawn(request);
    EXPECT_TRUE(child);
    return std::move(*child);
}

// True only once pid is no longer a child to wait for. A running child makes waitpid return 0 and
// an unreaped zombie its pid, so both give false; only a reaped child gives -1 with ECHILD.
bool is_reaped(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A helper that ignores the end of its input and SIGTERM.
const std::vector<std::string> deaf_helper = {
    "python3", "-c", "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(3600)"};

} // namespace

// cat returns at end of input and the shell then exits 7, so an exit status of 7 shows the stop
// closed the input and waited instead of signalling.
TEST(StopHelper, AHelperThatEndsOnEndOfInputIsCollectedWithoutASignal) {
    Helper helper;
    auto child = spawn_with_input({"/bin/sh", "-c", "cat >/dev/null; exit 7"});
    pid_t pid = child.pid();
    // put reports whether the record took the child; a fresh record must take it.
    ASSERT_TRUE(helper.child.put(std::move(child)));
    auto status = stop_helper(helper);
    EXPECT_TRUE(helper.child.empty());
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_TRUE(is_reaped(pid));
}

// SIGTERM is ignored and the input is never read, so only SIGKILL can end this helper.
TEST(StopHelper, AHelperThatIgnoresItsInputIsKilledAfterTheGracePeriod) {
    Helper helper;
    auto child = spawn_with_input(deaf_helper);
    pid_t pid = child.pid();
    ASSERT_TRUE(helper.child.put(std::move(child)));
    ManualClock clock;
    const auto start = clock.now();
    auto status = stop_helper(helper, {.clock = &clock});
    // The clock moves exactly 3 seconds in total during the stop, however many steps it takes.
    EXPECT_EQ(clock.now() - start, 3s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(is_reaped(pid));
}

TEST(StopHelper, NoHelperNothingToStop) {
    Helper helper;
    EXPECT_EQ(stop_helper(helper), std::nullopt);
}

// stop_helper_at_exit takes no record; it must find the Helper that manage registered, through
// app.state<Helper>().
TEST(StopHelper, AtExitUsesTheApplicationsRecord) {
    platform::Builder builder;
    builder.manage(std::make_shared<Helper>());
    auto runner = platform::testing::build(std::move(builder), {});
    ASSERT_TRUE(runner);
    platform::App app = (*runner)->app();
    auto child = spawn_with_input({"/bin/sh", "-c", "cat >/dev/null"});
    pid_t pid = child.pid();
    ASSERT_TRUE(app.state<Helper>().child.put(std::move(child)));
    stop_helper_at_exit(app);
    EXPECT_TRUE(app.state<Helper>().child.empty());
    EXPECT_TRUE(is_reaped(pid));
}

// handle_run_event is the app's run-event handler, so the checks after stop() rely on the exit
// event having stopped and reaped the helper before stop() returns.
TEST(StopHelper, TheExitRunEventStopsTheHelperOnTheMainThread) {
    platform::Builder builder;
    builder.manage(std::make_shared<Helper>());
    builder.setup_hook([](platform::App&) -> platform::Result<> { return {}; });
    RunningApp running(std::move(builder), handle_run_event);
    ASSERT_TRUE(running.ready());
    platform::App app = running.app();
    auto child = spawn_with_input({"/bin/sh", "-c", "cat >/dev/null"});
    pid_t pid = child.pid();
    ASSERT_TRUE(app.state<Helper>().child.put(std::move(child)));
    running.stop();
    EXPECT_TRUE(app.state<Helper>().child.empty());
    EXPECT_TRUE(is_reaped(pid));
}

// Nothing the shell started outlives it: quitting while the start is under way ends the helper
// not yet handed over (by the stop sequence, so a helper deaf to its input is killed after the
// grace period) and the login shell still being probed.
TEST(StopHelper, QuittingBeforeTheHandOverStopsTheHelper) {
    TempFolder dir;
    auto log_path = dir.path() / "helper.log";
    // The fake helper's output goes to this log, which the test reads below to see how far the
    // start has got.
    os::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    Helper helper;
    ManualClock start_clock;
    // done ends the wait below early if the launch returns first, so that case fails at the
    // ASSERT_FALSE instead of waiting out the timeout.
    std::atomic<bool> done = false;
    std::expected<std::uint16_t, std::string> launched;
    // launch_helper blocks on the readiness connection that the deaf helper never answers, so it
    // runs on its own thread and puts its child into helper.child.
    std::thread starter([&] {
        launched =
            launch_helper({(fixtures / "fake_helper.py").string(), {"deaf"}}, os::current_environment(),
                          std::move(log), {.clock = &start_clock}, helper.child);
        done = true;
    });
    // The helper has announced its port and takes the readiness connection without answering.
    ASSERT_TRUE(
        eventually([&] { return done || read_file(log_path).find("connection 1") != std::string::npos; }));
    ASSERT_FALSE(done);
    // Exactly one child may exist at this point, the helper, so pids[0] is the process the stop
    // must kill.
    auto pids = children_of_this_process();
    ASSERT_EQ(pids.size(), 1u);

    // The stop gets its own ManualClock, distinct from the one the launch waits on.
    ManualClock stop_clock;
    auto status = stop_helper(helper, {.clock = &stop_clock});
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(is_reaped(pids[0].pid));
    // The start then fails on its own: the helper is gone, and there is nothing left to kill.
    starter.join();
    EXPECT_FALSE(launched);
    EXPECT_TRUE(children_of_this_process().empty());
}

// A .bash_profile that execs sleep keeps the probed login shell from ever answering, so the probe
// is still running when stop_helper is called. Passing &helper.login_shell lets the stop find that
// shell and end it.
TEST(StopHelper, QuittingDuringTheProbeEndsTheLoginShell) {
    TempFolder home;
    write_file(home.path() / ".bash_profile", "exec sleep 3600\n");
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv shell("SHELL", "/bin/bash");
    Helper helper;
    ManualClock clock;
    std::atomic<bool> done = false;
    // Starts non-empty, so the later equality with an empty ShellEnv shows that the probe wrote
    // its result.
    ShellEnv env{"unset", "unset"};
    std::thread probe([&] {
        env = login_shell_env({.clock = &clock, .running = &helper.login_shell});
        done = true;
    });
    // login_shell is non-empty once the probe has put its shell there; done ends the wait if the
    // probe returns first.
    ASSERT_TRUE(eventually([&] { return done || !helper.login_shell.empty(); }));
    auto pids = children_of_this_process();
    ASSERT_EQ(pids.size(), 1u);
    // The stop ends the login shell although no helper child exists and it returns nullopt.
    EXPECT_EQ(stop_helper(helper), std::nullopt); // no helper yet
    EXPECT_TRUE(is_reaped(pids[0].pid));
    probe.join();
    EXPECT_EQ(env, ShellEnv{});
    EXPECT_TRUE(children_of_this_process().empty());
}

// After the exit event the start may still reach a spawn; what it spawns then is ended at once.
TEST(StopHelper, NothingSpawnedAfterTheExitIsKept) {
    // A stop on an empty record still marks it stopped: later puts return false, and what they
    // were given is ended at once.
    Helper helper;
    EXPECT_EQ(stop_helper(helper), std::nullopt);
    EXPECT_FALSE(helper.child.put(spawn_with_input(deaf_helper)));
    EXPECT_FALSE(helper.login_shell.put(spawn_with_input(deaf_helper)));
    EXPECT_TRUE(children_of_this_process().empty());

    TempFolder home;
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv shell("SHELL", "/bin/bash");
    // The probe also ends at once on a stopped record, with an empty ShellEnv and no child left,
    // even without a clock.
    EXPECT_EQ(login_shell_env({.running = &helper.login_shell}), ShellEnv{});
    os::Fd log(::open((home.path() / "helper.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    EXPECT_FALSE(launch_helper({(fixtures / "fake_helper.py").string(), {"deaf"}}, os::current_environment(),
                               std::move(log), {}, helper.child));
    EXPECT_TRUE(children_of_this_process().empty());
}
