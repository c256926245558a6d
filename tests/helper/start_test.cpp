#include "os/process.hpp"
#include "platform/testing/testing.hpp"
#include "shell/helper.hpp"
#include "shell/helper_stop.hpp"
#include "shell/supervision/helper_start.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <thread>

using namespace roza_mirok;
using namespace test_support;
using namespace std::chrono_literals;

namespace {

// Waits that a correct start never sits out: a start that wrongly waited for one would hang and
// be stopped by the test time-out.
constexpr std::chrono::milliseconds never = std::chrono::hours(1);

struct Launch {
    std::expected<LaunchedHelper, std::string> result;
    std::string log;
};

Launch launch(const HelperCommand& command, StartTimings timings,
              std::vector<std::string> env = os::current_environment()) {
    TempDir dir;
    auto log_path = dir.path() / "helper.log";
    os::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    os::set_env(env, "MIROK_DESKTOP_SECRET", "feed");
    auto result = launch_helper(command, std::move(env), std::move(log), timings);
    // The reader copies the helper's output until it ends; give a killed helper's last lines time.
    std::string text;
    if (!result && result.error().starts_with("The helper did not start:"))
        return {std::move(result), read_file(log_path)};
    eventually(
        [&] {
            text = read_file(log_path);
            return text.find("mode ") != std::string::npos;
        },
        std::chrono::seconds(5));
    return {std::move(result), read_file(log_path)};
}

HelperCommand fake(std::string mode, std::vector<std::string> more = {}) {
    HelperCommand command{(fixtures / "fake_helper.py").string(), {std::move(mode)}};
    command.args.insert(command.args.end(), more.begin(), more.end());
    return command;
}

std::size_t count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

void expect_no_children_left() {
    EXPECT_TRUE(eventually([] { return children_of_this_process().empty(); }, std::chrono::seconds(5)));
}

void stop(LaunchedHelper& launched) {
    Helper helper;
    helper.child = std::move(launched.child);
    EXPECT_TRUE(stop_helper(helper).has_value());
}

} // namespace

TEST(LaunchHelper, AGoodHelperIsProbedWithTheReadinessRequest) {
    auto run = launch(fake("good"), {.port_wait = never, .ready_deadline = never});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_NE(run.result->port, 0);
    EXPECT_NE(run.log.find("request GET /desktop HTTP/1.0 host Host: 127.0.0.1:" +
                           std::to_string(run.result->port)),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(run.result->child.stdout_r);
    EXPECT_FALSE(run.result->child.stderr_r);
    EXPECT_TRUE(run.result->child.stdin_w);
    stop(*run.result);
    expect_no_children_left();
}

TEST(LaunchHelper, FailuresEndWithTheirMessageAndNoHelperLeft) {
    struct Case {
        std::string mode;
        StartTimings timings;
        std::string message;
        std::string in_log;
    };
    const Case cases[] = {
        // Ended before its marker: the disconnection ends the wait at once.
        {"exit-early", {.port_wait = never}, std::string(helper_did_not_start), "something broke"},
        {"bad-port", {.port_wait = never}, std::string(helper_did_not_start), "http://127.0.0.1:52731/x"},
        {"port0",
         {.port_wait = never, .ready_deadline = 500ms, .retry_pause = 20ms},
         std::string(helper_does_not_answer),
         "http://127.0.0.1:0/"},
        {"silent",
         {.port_wait = never, .ready_deadline = 500ms, .receive_timeout = 200ms, .retry_pause = 20ms},
         std::string(helper_does_not_answer),
         "connection 1"},
        // Twelve bytes that are not HTTP: no retry, no wait for the deadline.
        {"not-http",
         {.port_wait = never, .ready_deadline = never},
         std::string(helper_does_not_answer),
         "connection 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto run = launch(fake(c.mode), c.timings);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), c.message);
        EXPECT_NE(run.log.find(c.in_log), std::string::npos) << run.log;
        if (c.mode == "not-http") {
            EXPECT_EQ(count(run.log, "connection "), 1u) << run.log;
        }
        expect_no_children_left();
    }
}

TEST(LaunchHelper, ShortRepliesAreRetriedAndAnHttpErrorCountsAsReady) {
    auto retried =
        launch(fake("two-bytes"), {.port_wait = never, .ready_deadline = never, .retry_pause = 20ms});
    ASSERT_TRUE(retried.result) << retried.result.error();
    EXPECT_NE(retried.log.find("connection 3"), std::string::npos);
    stop(*retried.result);

    auto error = launch(fake("http-error"), {.port_wait = never, .ready_deadline = never});
    ASSERT_TRUE(error.result) << error.result.error();
    stop(*error.result);
    expect_no_children_left();
}

TEST(LaunchHelper, ASlowAnnouncementIsWaitedFor) {
    auto run = launch(fake("slow-port", {"1.5"}), {.port_wait = never, .ready_deadline = never});
    ASSERT_TRUE(run.result) << run.result.error();
    stop(*run.result);
}

TEST(LaunchHelper, AMissingProgramGivesTheSpawnError) {
    auto missing = launch({"/nonexistent/mirok-helper", {"serve"}}, {});
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error(), "The helper did not start: No such file or directory (os error 2)");

    // "python3" is looked up in the helper's PATH, not in the shell's.
    auto env = os::current_environment();
    os::set_env(env, "PATH", "/nonexistent/bin");
    auto no_python = launch({"python3", {"serve.py"}}, {}, env);
    ASSERT_FALSE(no_python.result);
    EXPECT_EQ(no_python.result.error(), "The helper did not start: No such file or directory (os error 2)");
}

class StartHelper : public ::testing::Test {
  protected:
    void SetUp() override {
        m_backend->manage(std::make_shared<Helper>());
        m_backend->add_window("main", false);
        m_backend->add_window("splash", true);
        m_backend->data = m_data.path();
        write_file(m_home.path() / ".bash_profile", "export PATH=/login/bin\n");
    }
    void TearDown() override {
        (void)stop_helper(m_app.state<Helper>());
        expect_no_children_left();
    }

    std::vector<RecordingBackend::Action> actions(const std::string& kind) {
        std::vector<RecordingBackend::Action> found;
        for (auto& a : m_backend->actions())
            if (a.kind == kind)
                found.push_back(a);
        return found;
    }

    std::shared_ptr<RecordingBackend> m_backend = std::make_shared<RecordingBackend>();
    platform::App m_app{m_backend};
    TempDir m_data, m_resources, m_home;
    ScopedEnv m_mirok_home{"MIROK_HOME", nullptr};
    ScopedEnv m_mirok_helper{"MIROK_HELPER", nullptr};
    ScopedEnv m_user_home{"HOME", m_home.path().c_str()};
    ScopedEnv m_shell{"SHELL", "/bin/bash"};
};

TEST_F(StartHelper, HandsOverAndNavigatesNoEarlierThanTheMinimum) {
    std::filesystem::create_directories(m_resources.path() / "helper");
    std::filesystem::create_symlink(fixtures / "fake_helper.py",
                                    m_resources.path() / "helper" / "mirok-helper");
    m_backend->resources = m_resources.path();
    const auto before = std::chrono::steady_clock::now();
    start_helper(m_app, {.earliest_navigation = 2200ms});

    auto& helper = m_app.state<Helper>();
    auto log = read_file(m_data.path() / "Marrowkin" / "helper.log");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(log, found, std::regex("secret ([0-9a-f]{64})"))) << log;
    std::string secret = found[1];
    std::smatch port;
    ASSERT_TRUE(std::regex_search(log, port, std::regex("http://127.0.0.1:([0-9]+)/")));
    EXPECT_EQ(helper.url, "http://127.0.0.1:" + port[1].str());
    ASSERT_TRUE(helper.child);

    auto navigations = actions("navigate");
    ASSERT_EQ(navigations.size(), 1u);
    EXPECT_EQ(navigations[0].label, "main");
    EXPECT_EQ(navigations[0].text, helper.url + "/desktop/enter?key=" + secret);
    EXPECT_GE(navigations[0].at - before, 2200ms);
    EXPECT_TRUE(actions("show").empty());
    EXPECT_TRUE(actions("close").empty());

    // What the helper was given.
    EXPECT_NE(log.find("args serve --desktop --port 0"), std::string::npos) << log;
    EXPECT_NE(log.find("home " + (m_data.path() / "Marrowkin").string() + "\n"), std::string::npos) << log;
    // The login shell's PATH comes first, the shell's own follows.
    EXPECT_NE(log.find("/login/bin:" + std::string(std::getenv("PATH"))), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_directory(m_data.path() / "Marrowkin" / "work"));
}

TEST_F(StartHelper, AFailureShowsTheMessageOnTheMainWindow) {
    m_backend->data = platform::fail("unknown path");
    start_helper(m_app);
    auto kinds = m_backend->actions();
    ASSERT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds[0].kind, "eval");
    EXPECT_EQ(kinds[0].text, "document.body.classList.add('failed'); "
                             "document.getElementById('said').textContent = \"unknown path\"");
    EXPECT_EQ(kinds[1].kind + kinds[1].label, "showmain");
    EXPECT_EQ(kinds[2].kind + kinds[2].label, "focusmain");
    EXPECT_EQ(kinds[3].kind + kinds[3].label, "closesplash");
    EXPECT_TRUE(m_app.state<Helper>().url.empty());
    EXPECT_FALSE(m_app.state<Helper>().child);
}

TEST_F(StartHelper, NoPythonInTheHelpersPathFailsTheSpawn) {
    ScopedEnv python("MIROK_HELPER", "python");
    ScopedEnv shell("SHELL", "");
    ScopedEnv path("PATH", "/nonexistent/bin");
    start_helper(m_app);
    auto evals = actions("eval");
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_NE(evals[0].text.find("\"The helper did not start: No such file or directory (os error 2)\""),
              std::string::npos);
    EXPECT_EQ(actions("show").size(), 1u);
}

TEST(FailureScript, QuotesTheMessageAsJson) {
    EXPECT_EQ(failure_script("say \"no\"\nnow"),
              "document.body.classList.add('failed'); document.getElementById('said').textContent = "
              "\"say \\\"no\\\"\\nnow\"");
}

// The failure page from the helper-start thread while the main thread runs the event loop: the
// reveal waits for the main thread's answer and the page gets the message.
TEST(StartHelperOnTheTestingPlatform, AFailureRevealsTheMainWindowWithTheMessage) {
    ScopedEnv mirok_home("MIROK_HOME", nullptr);
    platform::Builder builder;
    builder.manage(std::make_shared<Helper>());
    builder.setup_hook([](platform::App& app) -> platform::Result<> {
        platform::WindowSettings splash_settings, main_settings;
        splash_settings.label = "splash";
        splash_settings.page = "splash.html";
        main_settings.label = "main";
        main_settings.page = "index.html";
        main_settings.visible = false;
        if (auto splash = app.create_window(std::move(splash_settings)); !splash)
            return std::unexpected(splash.error());
        if (auto main = app.create_window(std::move(main_settings)); !main)
            return std::unexpected(main.error());
        return {};
    });
    auto runner = platform::testing::build(std::move(builder), {});
    ASSERT_TRUE(runner);
    auto backend = (*runner)->backend();
    std::thread main([&] { (*runner)->run([](platform::App&, const platform::RunEvent&) {}); });
    ASSERT_TRUE(backend->wait_until_ready());

    std::thread([app = platform::App(backend)] { start_helper(app); }).join();
    backend->sync();
    auto window = backend->window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->visible);
    ASSERT_EQ(window->scripts.size(), 1u);
    EXPECT_EQ(window->scripts[0], failure_script(backend->data_dir().error().message));
    auto splash = backend->window("splash");
    EXPECT_TRUE(!splash || !splash->open);
    backend->exit(0);
    main.join();
}
