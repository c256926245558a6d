#include "os/process.hpp"
#include "platform/testing/testing.hpp"
#include "shell/helper_stop.hpp"
#include "shell/run_events.hpp"
#include "shell/supervision/hand_over.hpp"
#include "shell/supervision/helper.hpp"
#include "shell/supervision/helper_start.hpp"
#include "shell/windows.hpp"
#include "support.hpp"
#include "support/manual_clock.hpp"
#include "support/running_app.hpp"
#include "update/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

using namespace roza_mirok;
using namespace test_support;
using namespace mirok_test;
using namespace std::chrono_literals;

namespace {

struct Launch {
    std::expected<std::uint16_t, std::string> result;
    std::string log;
    std::chrono::nanoseconds took; // on the manual clock
};

// Launches the helper on a manual clock with its log in a fresh folder. For helpers whose port or
// answer never comes, `run_out_after` lists texts of the log: once the log holds the first, the
// first wait that blocks is run out to its deadline, and so on; waits that block after the last
// are run out as they come. The helper writes each text on its own, so a wait is never run out
// before the helper has done what the test then reads in its log.
Launch launch(const HelperCommand& command, SharedChild& running, std::vector<std::string> run_out_after = {},
              std::vector<std::string> env = os::current_environment()) {
    TempFolder dir;
    auto log_path = dir.path() / "helper.log";
    os::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    os::set_env(env, "MIROK_DESKTOP_SECRET", "feed");
    ManualClock clock;
    const auto start = clock.now();
    std::atomic<bool> done = false;
    std::expected<std::uint16_t, std::string> result;
    std::thread starter([&] {
        result = launch_helper(command, std::move(env), std::move(log), {.clock = &clock}, running);
        done = true;
    });
    for (const auto& text : run_out_after) {
        EXPECT_TRUE(eventually([&] { return done || read_file(log_path).find(text) != std::string::npos; }))
            << "no \"" << text << "\" in the log";
        clock.run_out_next_blocked_wait([&] { return done.load(); });
    }
    if (!run_out_after.empty())
        clock.run_out_blocked_waits([&] { return done.load(); });
    starter.join();
    return {std::move(result), read_file(log_path), clock.now() - start};
}

HelperCommand fake(std::string mode) {
    return {(fixtures / "fake_helper.py").string(), {std::move(mode)}};
}

std::size_t count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

void expect_no_children_left() {
    EXPECT_TRUE(eventually([] { return children_of_this_process().empty(); }));
}

// A listener on 127.0.0.1 of the test's own, for replies the test writes byte by byte.
class Listener {
  public:
    Listener() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_socket.get(), 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return m_port; }
    os::Fd accept() { return os::Fd(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  private:
    os::Fd m_socket;
    std::uint16_t m_port = 0;
};

} // namespace

TEST(LaunchHelper, AGoodHelperIsProbedWithTheReadinessRequestAndKept) {
    Helper helper;
    auto run = launch(fake("good"), helper.child);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_NE(*run.result, 0);
    EXPECT_NE(
        run.log.find("request GET /desktop HTTP/1.0 host Host: 127.0.0.1:" + std::to_string(*run.result)),
        std::string::npos)
        << run.log;
    EXPECT_EQ(run.took, 0s);
    auto child = helper.child.take();
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->stdout_r);
    EXPECT_FALSE(child->stderr_r);
    EXPECT_TRUE(child->stdin_w);
    ASSERT_TRUE(helper.child.put(std::move(*child)));
    auto status = stop_helper(helper);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "the helper did not end with its input";
    expect_no_children_left();
}

TEST(LaunchHelper, FailuresEndWithTheirMessageAtTheirBoundAndNoHelperLeft) {
    struct Case {
        std::string mode;
        std::vector<std::string> run_out_after; // when the helper's waits never end by themselves
        std::string message;
        std::string in_log;
        std::chrono::nanoseconds took;
        std::size_t connections;
    };
    const std::string did_not_start(helper_did_not_start), does_not_answer(helper_does_not_answer);
    const Case cases[] = {
        // Ended before its marker: the disconnection ends the wait at once.
        {"exit-early", {}, did_not_start, "something broke", 0s, 0},
        {"bad-port", {}, did_not_start, "http://127.0.0.1:52731/x", 0s, 0},
        {"quiet", {"mode quiet"}, did_not_start, "mode quiet", 60s, 0},
        // Every connection is refused: attempts every 100 ms until the deadline.
        {"port0", {}, does_not_answer, "http://127.0.0.1:0/", 20s, 0},
        // Accepted and never answered: four attempts of 5 s with 100 ms pauses; the last one
        // starts before the deadline and is allowed to run out. Each attempt's wait is run out
        // only once the helper has logged its connection: the helper is killed as the last one
        // ends, and would otherwise be killed before it logs it.
        {"silent",
         {"connection 1", "connection 2", "connection 3", "connection 4"},
         does_not_answer,
         "connection 4",
         20s + 400ms,
         4},
        // Twelve bytes that are not HTTP: no retry, no wait for the deadline.
        {"not-http", {}, does_not_answer, "connection 1", 0s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SharedChild running;
        auto run = launch(fake(c.mode), running, c.run_out_after);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), c.message);
        EXPECT_NE(run.log.find(c.in_log), std::string::npos) << run.log;
        EXPECT_EQ(run.took, c.took);
        EXPECT_EQ(count(run.log, "connection "), c.connections) << run.log;
        EXPECT_TRUE(running.empty());
        expect_no_children_left();
    }
}

TEST(LaunchHelper, ShortRepliesAreRetriedAndAnHttpErrorCountsAsReady) {
    for (std::string mode : {"two-bytes", "http-error"}) {
        SCOPED_TRACE(mode);
        Helper helper;
        auto run = launch(fake(mode), helper.child);
        ASSERT_TRUE(run.result) << run.result.error();
        if (mode == "two-bytes") {
            EXPECT_NE(run.log.find("connection 3"), std::string::npos);
            EXPECT_EQ(run.took, 200ms); // two pauses
        }
        (void)stop_helper(helper);
    }
    expect_no_children_left();
}

TEST(LaunchHelper, AMissingProgramGivesTheSpawnError) {
    SharedChild running;
    auto missing = launch({"/nonexistent/mirok-helper", {"serve"}}, running);
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error(), "The helper did not start: No such file or directory (os error 2)");

    // "python3" is looked up in the helper's PATH, not in the shell's.
    auto env = os::current_environment();
    os::set_env(env, "PATH", "/nonexistent/bin");
    auto no_python = launch({"python3", {"serve.py"}}, running, {}, env);
    ASSERT_FALSE(no_python.result);
    EXPECT_EQ(no_python.result.error(), "The helper did not start: No such file or directory (os error 2)");
}

// A reply trickled a byte every 2.5 s would keep a bound on each read open for 27.5 s; the
// attempt as a whole ends 5 s after it began.
TEST(ReadinessAttempt, ATrickledReplyEndsTheAttemptAtItsBound) {
    Listener listener;
    ManualClock clock;
    const auto start = clock.now();
    std::atomic<bool> done = false;
    std::optional<std::string> reply;
    os::TimePoint ended;
    std::thread attempt([&] {
        reply = readiness_attempt(listener.port(), {.clock = &clock});
        ended = clock.now();
        done = true;
    });
    os::Fd connection = listener.accept();
    ASSERT_TRUE(connection);
    std::string request;
    char buffer[256];
    while (!request.ends_with("\r\n\r\n")) {
        ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        request.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(request,
              "GET /desktop HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n\r\n");

    const std::string answer = "HTTP/1.0 200";
    for (char byte : answer) {
        // The byte goes out while the attempt waits for it, and the clock moves on once the
        // attempt has taken it and waits again.
        std::size_t begun = 0;
        ASSERT_TRUE(eventually([&] {
            begun = clock.waits_begun();
            return done || clock.waits_blocked() == 1;
        }));
        if (done)
            break;
        ASSERT_EQ(::send(connection.get(), &byte, 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(
            eventually([&] { return done || (clock.waits_begun() > begun && clock.waits_blocked() == 1); }));
        clock.advance(2500ms);
    }
    attempt.join();
    EXPECT_FALSE(reply) << *reply;
    EXPECT_EQ(ended - start, 5s);
}

// The start on the testing platform: its main thread runs on a thread of the test, the start on
// the test's own thread, as the helper-start thread does.
class StartHelper : public ::testing::Test {
  protected:
    void SetUp() override { write_file(m_home.path() / ".bash_profile", "export PATH=/login/bin\n"); }

    void run_platform(platform::testing::Options options) {
        platform::Builder builder;
        builder.manage(std::make_shared<Helper>());
        builder.manage(std::make_shared<update::Updates>());
        // The shell's two windows, with the main window's navigation filter and page-load hook.
        builder.setup_hook([](platform::App& app) -> platform::Result<> {
            if (auto made = app.create_window(splash_window_settings()); !made)
                return std::unexpected(made.error());
            if (auto made = app.create_window(main_window_settings(app)); !made)
                return std::unexpected(made.error());
            return {};
        });
        m_running.emplace(std::move(builder), handle_run_event, std::move(options));
        ASSERT_TRUE(m_running->ready());
    }

    // The resource folder with the fake helper as the installed one.
    std::filesystem::path resources_with_fake_helper() {
        const auto installed = m_resources.path() / "helper" / "mirok-helper";
        std::filesystem::create_directories(installed.parent_path());
        if (!std::filesystem::is_symlink(installed))
            std::filesystem::create_symlink(fixtures / "fake_helper.py", installed);
        return m_resources.path();
    }

    // Runs the start on a thread of its own, on the fixture's manual clock, as the helper-start
    // thread does. After the hand-over it waits for the main window's reveal.
    void start_on_thread() {
        m_start_ended = false;
        m_starter = std::thread([this] {
            start_helper(app(), {.clock = m_clock.get()});
            m_start_ended = true;
        });
    }

    void TearDown() override {
        if (m_running)
            m_running->stop(); // the exit event stops the helper and ends the start's wait
        if (m_starter.joinable()) {
            m_clock->run_out_blocked_waits([this] { return m_start_ended.load(); });
            m_starter.join();
        }
        expect_no_children_left();
    }

    platform::App app() const { return m_running->app(); }
    platform::testing::WindowRecord window(const std::string& label) { return m_running->window(label); }

    std::optional<RunningApp> m_running;
    std::unique_ptr<ManualClock> m_clock = std::make_unique<ManualClock>();
    std::thread m_starter;
    std::atomic<bool> m_start_ended = false;
    TempFolder m_data, m_resources, m_home;
    ScopedEnv m_mirok_home{"MIROK_HOME", std::nullopt};
    ScopedEnv m_mirok_helper{"MIROK_HELPER", std::nullopt};
    ScopedEnv m_user_home{"HOME", m_home.path().c_str()};
    ScopedEnv m_shell{"SHELL", "/bin/bash"};
};

TEST_F(StartHelper, HandsOverAndNavigatesNoEarlierThanTheMinimum) {
    run_platform({.resource_dir = resources_with_fake_helper(), .data_dir = m_data.path()});
    const auto start = m_clock->now();
    std::vector<std::size_t> navigations_before_sleeps;
    m_clock->before_sleep = [&] { navigations_before_sleeps.push_back(window("main").navigations.size()); };
    start_on_thread();
    ASSERT_TRUE(m_running->backend().wait_until([&] { return !window("main").navigations.empty(); }));
    // Port and answer came at once; the navigation waited for the rest of 2.2 s.
    EXPECT_EQ(m_clock->now() - start, 2200ms);
    ASSERT_FALSE(navigations_before_sleeps.empty());
    EXPECT_EQ(navigations_before_sleeps.back(), 0u); // not sent before that wait

    auto& helper = app().state<Helper>();
    auto log = read_file(m_data.path() / "Marrowkin" / "helper.log");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(log, found, std::regex("secret ([0-9a-f]{64})"))) << log;
    std::string secret = found[1];
    std::smatch port;
    ASSERT_TRUE(std::regex_search(log, port, std::regex("http://127.0.0.1:([0-9]+)/")));
    EXPECT_EQ(helper.url, "http://127.0.0.1:" + port[1].str());
    EXPECT_FALSE(helper.child.empty());

    auto main = window("main");
    EXPECT_EQ(main.navigations, std::vector<std::string>{helper.url + "/desktop/enter?key=" + secret});
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.scripts.empty());
    EXPECT_TRUE(window("splash").open);

    // What the helper was given.
    EXPECT_NE(log.find("args serve --desktop --port 0"), std::string::npos) << log;
    EXPECT_NE(log.find("home " + (m_data.path() / "Marrowkin").string() + "\n"), std::string::npos) << log;
    // The login shell's PATH comes first, the shell's own follows.
    EXPECT_NE(log.find("/login/bin:" + std::string(std::getenv("PATH"))), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_directory(m_data.path() / "Marrowkin" / "work"));
}

TEST_F(StartHelper, AHelperSlowToAnnounceIsWaitedForAndThenNavigatedToAtOnce) {
    run_platform({.resource_dir = resources_with_fake_helper(), .data_dir = m_data.path()});
    const auto go = m_data.path() / "go";
    ScopedEnv mode("FAKE_HELPER_MODE", "slow-port");
    ScopedEnv go_file("FAKE_HELPER_GO", go.c_str());
    start_on_thread();
    // The helper runs and the start waits for its port; 59 s later it announces.
    ASSERT_TRUE(eventually([&] {
        return read_file(m_data.path() / "Marrowkin" / "helper.log").find("mode slow-port") !=
               std::string::npos;
    }));
    m_clock->advance(59s);
    const auto announced = m_clock->now();
    write_file(go, "");
    ASSERT_TRUE(m_running->backend().wait_until([&] { return !window("main").navigations.empty(); }));
    EXPECT_EQ(m_clock->now(), announced);
    EXPECT_EQ(window("main").navigations.size(), 1u);
}

// After the hand-over's navigation the main window has 30 s to show a helper page. At the bound,
// still hidden, it leaves the entry page for the embedded page, where the failure page shows
// with the helper still running; a reveal or a quit before the bound ends the wait at once, and
// nothing of the failure page follows.
TEST_F(StartHelper, TheEntryPageHasABound) {
    enum class Before { nothing, helper_page, quit };
    struct Case {
        const char* name;
        Before before;
    };
    const Case cases[] = {
        {"no page loads", Before::nothing},
        {"a helper page loads", Before::helper_page},
        {"the user quits", Before::quit},
    };
    const std::string embedded = "app://localhost/index.html";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_clock = std::make_unique<ManualClock>();
        run_platform({.resource_dir = resources_with_fake_helper(), .data_dir = m_data.path()});
        const auto start = m_clock->now();
        start_on_thread();
        ASSERT_TRUE(m_running->backend().wait_until([&] { return !window("main").navigations.empty(); }));
        const std::string base = app().state<Helper>().url;
        const auto navigated = m_clock->now();
        EXPECT_EQ(navigated - start, 2200ms);

        switch (c.before) {
        case Before::nothing:
            // The start waits for nothing else now: its wait is the bound.
            m_clock->run_out_blocked_waits([&] { return m_start_ended.load(); });
            break;
        case Before::helper_page:
            ASSERT_TRUE(
                m_running->backend().fire_page_load("main", platform::PageLoadEvent::finished, base + "/"));
            break;
        case Before::quit:
            m_running->stop();
            break;
        }
        // Each of these ends the start's wait by itself; the guard only keeps a wait that does not
        // end from hanging the test.
        EXPECT_TRUE(eventually([&] { return m_start_ended.load(); })) << "the start still waits";
        m_clock->run_out_blocked_waits([&] { return m_start_ended.load(); });
        m_starter.join();
        if (c.before == Before::nothing) {
            EXPECT_EQ(m_clock->now() - navigated, 30s);
            // The web view is sent to the embedded page; its load shows the failure page.
            ASSERT_TRUE(
                m_running->backend().wait_until([&] { return window("main").navigations.size() == 2; }));
            EXPECT_EQ(window("main").navigations[1], embedded);
            EXPECT_TRUE(window("main").scripts.empty());
            ASSERT_TRUE(
                m_running->backend().fire_page_load("main", platform::PageLoadEvent::finished, embedded));
            auto main = window("main");
            EXPECT_EQ(main.scripts, std::vector<std::string>{failure_script(helper_page_did_not_load)});
            EXPECT_TRUE(main.visible);
            EXPECT_TRUE(main.focused);
            EXPECT_FALSE(window("splash").open);
            // A helper page that still loads later changes nothing.
            ASSERT_TRUE(
                m_running->backend().fire_page_load("main", platform::PageLoadEvent::finished, base + "/"));
            EXPECT_EQ(window("main").scripts.size(), 1u);
            EXPECT_FALSE(app().state<Helper>().child.empty()) << "the helper is stopped only at exit";
        } else {
            EXPECT_EQ(m_clock->now(), navigated) << "the start waited for the bound";
            if (c.before == Before::helper_page) {
                auto main = window("main");
                EXPECT_EQ(main.navigations.size(), 1u);
                EXPECT_TRUE(main.scripts.empty());
                EXPECT_TRUE(main.visible);
            }
        }
        TearDown();
        m_running.reset();
    }
}

TEST_F(StartHelper, AFailureShowsTheMessageOnTheRevealedMainWindow) {
    run_platform({}); // no data folder
    start_helper(app());
    auto main = window("main");
    ASSERT_EQ(main.scripts.size(), 1u);
    EXPECT_EQ(main.scripts[0], failure_script(m_running->backend().data_dir().error().message));
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
    EXPECT_FALSE(window("splash").open);
    auto journal = m_running->backend().journal();
    auto at = [&](const std::string& entry) { return std::ranges::find(journal, entry) - journal.begin(); };
    EXPECT_LT(at("show main"), at("focus main"));
    EXPECT_LT(at("focus main"), at("close splash"));
    EXPECT_LT(at("close splash"), static_cast<std::ptrdiff_t>(journal.size()));
    EXPECT_TRUE(app().state<Helper>().url.empty());
    EXPECT_TRUE(app().state<Helper>().child.empty());
}

TEST_F(StartHelper, NoPythonInTheHelpersPathFailsTheSpawn) {
    run_platform({.resource_dir = m_resources.path(), .data_dir = m_data.path()});
    ScopedEnv python("MIROK_HELPER", "python");
    ScopedEnv shell("SHELL", "");
    ScopedEnv path("PATH", "/nonexistent/bin");
    start_helper(app());
    auto main = window("main");
    ASSERT_EQ(main.scripts.size(), 1u);
    EXPECT_EQ(main.scripts[0],
              failure_script("The helper did not start: No such file or directory (os error 2)"));
    EXPECT_TRUE(main.visible);
}

TEST_F(StartHelper, NoResourceFolderMeansNoHelperAndSaysWhy) {
    run_platform({.data_dir = m_data.path()});
    ScopedEnv python("MIROK_HELPER", "python");
    ScopedEnv shell("SHELL", "");
    start_helper(app());
    auto main = window("main");
    ASSERT_EQ(main.scripts.size(), 1u);
    EXPECT_EQ(main.scripts[0], failure_script("The helper did not start: no resource folder"));
    EXPECT_TRUE(main.visible);
}
