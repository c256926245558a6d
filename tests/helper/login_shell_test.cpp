#include "os/io.hpp"
#include "os/process.hpp"
#include "shell/supervision/helper_command.hpp"
#include "shell/supervision/login_shell.hpp"
#include "shell/supervision/text.hpp"
#include "support.hpp"
#include "support/manual_clock.hpp"
#include "support/programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <poll.h>
#include <thread>

using namespace roza_mirok;
using namespace test_support;
using namespace mirok_test;
using namespace std::chrono_literals;

TEST(Secret, IsSixtyFourLowerCaseHexDigitsAndFreshEachTime) {
    auto a = new_secret();
    auto b = new_secret();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_TRUE(
        std::ranges::all_of(*a, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_NE(*a, *b);
}

TEST(ProbeOutput, SplitsIntoExactlyFourPieces) {
    struct Case {
        std::string output;
        ShellEnv expected;
    };
    const Case cases[] = {
        {"\n<mirok>/usr/bin:/bin<mirok>/opt/jdk<mirok>", {"/usr/bin:/bin", "/opt/jdk"}},
        {"Welcome!\n\n<mirok> \n/opt/x/bin:/usr/bin\t<mirok>\xC2\xA0<mirok>bye", {"/opt/x/bin:/usr/bin", {}}},
        {"\n<mirok><mirok><mirok>", {}},
        {"<mirok>\n<mirok>/usr/bin<mirok>/jdk<mirok>", {}}, // a start-up file printed the marker
        {"\n<mirok>/usr/bin<mirok>/jdk", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_probe_output(c.output), c.expected) << c.output;
    EXPECT_EQ(probe_command.size(), 57u);
}

// The reader hands over the output whole up to its limit, and none past it.
TEST(ReadPipeToString, GivesTheOutputAsTextUpToTheLimit) {
    struct Case {
        const char* name;
        std::string written;
        ProbeOutput expected;
    };
    const std::size_t limit = 100;
    const Case cases[] = {
        {"text", "\n<mirok>/bin<mirok><mirok>", "\n<mirok>/bin<mirok><mirok>"},
        {"not UTF-8", "\n<mirok>/b\xFFin<mirok><mirok>", ""},
        {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a')},
        {"one byte more", std::string(limit + 1, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pipe = os::make_pipe();
        ASSERT_TRUE(pipe);
        ASSERT_TRUE(os::write_all(pipe->write.get(), c.written));
        pipe->write.reset();
        auto [sender, receiver] = make_channel<ProbeOutput>();
        read_pipe_to_string(std::move(pipe->read), std::move(sender), {}, limit);
        auto got = receiver.receive_until(std::chrono::steady_clock::now());
        ASSERT_TRUE(std::holds_alternative<ProbeOutput>(got));
        EXPECT_EQ(std::get<ProbeOutput>(got), c.expected);
    }
}

// A job of the login shell can keep the output open after the probe gave up: the reader then
// ends too, without a message, and lets go of the pipe.
TEST(ReadPipeToString, EndsWhenTheProbeGivesUp) {
    auto output = os::make_pipe();
    auto stop = os::make_pipe();
    ASSERT_TRUE(output && stop);
    ASSERT_TRUE(os::write_all(output->write.get(), "still printing"));
    auto [sender, receiver] = make_channel<ProbeOutput>();
    std::thread reader(read_pipe_to_string, std::move(output->read), std::move(sender), std::move(stop->read),
                       probe_output_limit);
    stop->write.reset();
    reader.join();
    EXPECT_TRUE(
        std::holds_alternative<Disconnected>(receiver.receive_until(std::chrono::steady_clock::now())));
    // The read end is closed: the writer hears of it.
    pollfd entry{output->write.get(), 0, 0};
    ASSERT_EQ(::poll(&entry, 1, 0), 1);
    EXPECT_TRUE(entry.revents & POLLERR);
}

// Runs the real bash as the login shell with start-up files in a home folder of the test's own.
class LoginShell : public ::testing::Test {
  protected:
    void profile(std::string_view text) { write_file(m_home.path() / ".bash_profile", text); }

    TempFolder m_home;
    ScopedEnv m_home_env{"HOME", m_home.path().c_str()};
    ScopedEnv m_shell{"SHELL", "/bin/bash"};
};

TEST_F(LoginShell, GreetingAndPaddingDoNotSpoilTheValues) {
    profile(
        "echo 'Welcome to the machine'\nexport PATH='  /opt/x/bin:/usr/bin  '\nexport JAVA_HOME=/opt/jdk\n");
    EXPECT_EQ(login_shell_env(), (ShellEnv{"/opt/x/bin:/usr/bin", "/opt/jdk"}));
}

TEST_F(LoginShell, MarkerPrintedByAStartUpFileGivesNothing) {
    profile("printf '<mirok>'\nexport JAVA_HOME=/opt/jdk\n");
    EXPECT_EQ(login_shell_env(), ShellEnv{});
}

TEST_F(LoginShell, UnsetJavaHomeGivesNoJavaHome) {
    ScopedEnv java("JAVA_HOME", "/inherited/jdk");
    profile("export PATH=/login/bin\nunset JAVA_HOME\n");
    auto env = login_shell_env();
    EXPECT_EQ(env, (ShellEnv{"/login/bin", {}}));
    // The helper then inherits the shell's own JAVA_HOME unchanged.
    auto helper = helper_environment(os::current_environment(), "/h", "s", env);
    EXPECT_EQ(os::find_env(helper, "JAVA_HOME"), "/inherited/jdk");
}

// The probe ends 5 s after the spawn at the latest, and the login shell is not left behind,
// neither running nor as a zombie. Where the system gives no process descriptor to wait on, the
// bound holds all the same.
TEST_F(LoginShell, AShellThatDoesNotEndIsKilledAtTheBoundAndReaped) {
    struct Case {
        const char* name;
        const char* profile;
        // The waits the probe begins before the test runs them out: a wait that ends at once must
        // not be taken for the one at the bound. None: the probe's own sleeps move the clock.
        std::optional<std::size_t> waits_first;
        bool exit_watch_refused = false;
    };
    const Case cases[] = {
        // The login shell becomes the sleep: it prints nothing, and nothing else is left behind.
        {"prints nothing", "exec sleep 3600\n", 0},
        // The output ends at once, the login shell goes on: it gets the rest of the 5 s.
        {"closes its output and goes on", "exec 1>&-\nexec sleep 3600\n", 2},
        {"prints nothing, no process descriptor", "exec sleep 3600\n", 0, true},
        // After its output the shell goes on: the probe asks until the bound, then kills it.
        {"goes on after its output, no process descriptor",
         "export PATH=/login/bin\ntrap 'exec 1>&-; exec /bin/sleep 3600' EXIT\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profile(c.profile);
        ManualClock clock;
        const auto start = clock.now();
        std::atomic<bool> done = false;
        ShellEnv env{"unset", "unset"};
        LoginShellProbe probe{.clock = &clock};
        if (c.exit_watch_refused)
            probe.exit_watch = [](const os::Child&) { return os::Fd(); };
        std::thread probe_thread([&] {
            env = login_shell_env(probe);
            done = true;
        });
        if (c.waits_first) {
            EXPECT_TRUE(eventually([&] { return done || clock.waits_begun() >= *c.waits_first; }));
            clock.run_out_blocked_waits([&] { return done.load(); });
        }
        probe_thread.join();
        EXPECT_EQ(env, ShellEnv{});
        EXPECT_EQ(clock.now() - start, 5s);
        EXPECT_TRUE(children_of_this_process().empty());
    }
}

// A login shell that closes its output and ends a little later keeps its values: the probe
// waits for its end, by its process descriptor or, where the system refuses one, by asking.
TEST_F(LoginShell, AShellThatEndsAfterItsOutputIsWaitedFor) {
    profile("export PATH=/login/bin JAVA_HOME=/opt/jdk\ntrap 'exec 1>&-; /bin/sleep 0.3' EXIT\n");
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no process descriptor" : "process descriptor");
        LoginShellProbe probe;
        if (refused)
            probe.exit_watch = [](const os::Child&) { return os::Fd(); };
        EXPECT_EQ(login_shell_env(probe), (ShellEnv{"/login/bin", "/opt/jdk"}));
        EXPECT_TRUE(children_of_this_process().empty());
    }
}

// A login shell that prints without end, or leaves a job that does, fails the probe as soon as
// its output passes the limit: the probe neither waits for its bound nor reads on, the shell is
// killed and reaped, and the job finds its output closed.
TEST_F(LoginShell, OutputWithoutEndFailsTheProbeAtTheLimit) {
    struct Case {
        const char* name;
        std::string profile;
    };
    const auto job = m_home.path() / "job.pid";
    const Case cases[] = {
        {"the shell prints", "while :; do echo 'Welcome to the machine'; done\n"},
        // The job names itself before it prints, so the test knows it whenever the probe ends.
        {"a job of the shell prints", "sh -c 'echo $$ > " + job.string() + ".new && mv " + job.string() +
                                          ".new " + job.string() +
                                          " && while :; do echo still here; done' &\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(job);
        profile(c.profile);
        ManualClock clock;
        const auto start = clock.now();
        std::atomic<bool> done = false;
        ShellEnv env{"unset", "unset"};
        std::thread probe([&] {
            env = login_shell_env({.clock = &clock});
            done = true;
        });
        // Only the limit ends this probe before its bound; the guard keeps a probe without one from
        // hanging the test.
        EXPECT_TRUE(eventually([&] { return done.load(); }));
        clock.run_out_blocked_waits([&] { return done.load(); });
        probe.join();
        EXPECT_EQ(env, ShellEnv{});
        EXPECT_EQ(clock.now(), start) << "the probe waited for its bound";
        EXPECT_TRUE(children_of_this_process().empty());
        if (std::filesystem::exists(job)) {
            pid_t printer = std::stoi(read_file(job));
            EXPECT_TRUE(eventually([&] { return !is_running(printer); })) << "the job still prints";
            if (is_running(printer))
                ::kill(printer, SIGKILL);
        }
    }
}

TEST_F(LoginShell, AShellThatEndsRightAfterItsOutputCostsNoWait) {
    profile("export PATH=/login/bin\n");
    ManualClock clock;
    const auto start = clock.now();
    EXPECT_EQ(login_shell_env({.clock = &clock}), (ShellEnv{"/login/bin", {}}));
    EXPECT_EQ(clock.now(), start);
    EXPECT_TRUE(children_of_this_process().empty());
}

TEST(LoginShellProgram, EmptyOrMissingShellGivesNothing) {
    {
        ScopedEnv shell("SHELL", "");
        EXPECT_EQ(login_shell_env(), ShellEnv{});
    }
    if (!std::filesystem::exists("/bin/zsh")) {
        ScopedEnv shell("SHELL", std::nullopt); // falls back to /bin/zsh, which is not installed here
        EXPECT_EQ(login_shell_env(), ShellEnv{});
    }
    EXPECT_TRUE(children_of_this_process().empty());
}

TEST(HelperEnvironment, JoinsPathsAndSetsTheEntries) {
    struct Case {
        std::optional<std::string> own_path;
        ShellEnv login;
        std::string expected_path;
    };
    const Case cases[] = {
        {"/usr/bin:/bin", {"/opt/x/bin:/usr/bin", {}}, "/opt/x/bin:/usr/bin:/usr/bin:/bin"},
        {{}, {"/opt/x/bin", {}}, "/opt/x/bin:"},
        {"/usr/bin", {}, "/usr/bin"},
        {"/b\xFFin", {"/login", {}}, "/login:"}, // an own PATH that is not text counts as empty
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> inherited = {"HOME=/root", "JAVA_HOME=/old", "MIROK_HOME=/stale"};
        if (c.own_path)
            inherited.push_back("PATH=" + *c.own_path);
        auto env = helper_environment(inherited, "/h\xFFome", "abc", c.login);
        EXPECT_EQ(os::find_env(env, "PATH"), c.expected_path);
        EXPECT_EQ(os::find_env(env, "MIROK_HOME"), "/h\xFFome");
        EXPECT_EQ(os::find_env(env, "MIROK_DESKTOP_SECRET"), "abc");
        EXPECT_EQ(os::find_env(env, "HOME"), "/root");
        EXPECT_EQ(std::ranges::count_if(env, [](auto& e) { return e.starts_with("MIROK_HOME="); }), 1);
    }
    auto env = helper_environment({"JAVA_HOME=/old"}, "/h", "s", {{}, "/new/jdk"});
    EXPECT_EQ(os::find_env(env, "JAVA_HOME"), "/new/jdk");
}

TEST(HelperCommandChoice, ResourceHelperUnlessPythonIsAskedFor) {
    // The build folder's resource folder: the development helper is a link to the checkout's.
    DevelopmentResources resources;
    write_file(resources.path() / "helper" / "mirok-helper", "#!/bin/sh\n", true);
    const HelperCommand installed{(resources.path() / "helper" / "mirok-helper").string(),
                                  {"serve", "--desktop", "--port", "0"}};
    const HelperCommand development{"python3", {checkout_helper.string(), "--desktop", "--port", "0"}};

    EXPECT_EQ(helper_command(resources.path(), std::nullopt), installed);
    EXPECT_EQ(helper_command(resources.path(), "python"), development);
    EXPECT_EQ(helper_command(resources.path(), "Python"), installed);
    EXPECT_EQ(helper_command(resources.path(), "python3"), installed);
    EXPECT_EQ(helper_command(resources.path(), "pyth\xFFon"), installed);

    // An installed tree without a built helper runs the copy of the development helper it carries.
    TempFolder copy;
    write_file(copy.path() / "helper" / "serve.py", "print()\n");
    const HelperCommand carried{"python3",
                                {(copy.path() / "helper" / "serve.py").string(), "--desktop", "--port", "0"}};
    EXPECT_EQ(helper_command(copy.path(), std::nullopt), carried);
    EXPECT_EQ(helper_command(copy.path(), "python"), carried);

    // Neither helper there: python3 is asked to run the missing copy, and says so in helper.log.
    TempFolder folder_instead;
    std::filesystem::create_directories(folder_instead.path() / "helper" / "mirok-helper");
    EXPECT_EQ(helper_command(folder_instead.path(), std::nullopt)->args.front(),
              (folder_instead.path() / "helper" / "serve.py").string());
    TempFolder empty;
    EXPECT_EQ(helper_command(empty.path(), std::nullopt),
              (HelperCommand{"python3",
                             {(empty.path() / "helper" / "serve.py").string(), "--desktop", "--port", "0"}}));

    // Without a resource folder no helper is known: the reason is the error.
    for (auto choice : {std::optional<std::string_view>(), std::optional<std::string_view>("python")}) {
        auto none = helper_command(platform::fail("no resources"), choice);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "no resources");
    }
}
