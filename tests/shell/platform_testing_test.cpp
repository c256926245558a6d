// The testing platform keeps the thread rules of the seam; the shell's tests rely on that.
#include "platform/testing/testing.hpp"
#include "support/running_app.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform::testing {
namespace {

// Options whose build_error makes build fail; BuildFailureIsAnError expects the runner's error to
// carry this message unchanged.
Options failing_build(std::string message) {
    Options options;
    options.build_error = std::move(message);
    return options;
}

WindowSettings hidden_main() {
    WindowSettings settings;
    settings.label = "main";
    settings.page = "index.html";
    settings.visible = false;
    return settings;
}

// The dialog plugin and a hidden "main" window, unless the test brings its own set-up hook.
Builder with_setup(SetupHook setup) {
    Builder builder;
    builder.plugin(Plugin::dialog);
    // An empty hook is replaced by one that creates the hidden main window, passing any creation
    // error back as unexpected so set-up fails with it.
    builder.setup_hook(setup ? std::move(setup) : [](App& app) -> Result<> {
        if (auto w = app.create_window(hidden_main()); !w)
            return std::unexpected(w.error());
        return {};
    });
    return builder;
}

// A RunningApp built with the dialog plugin and either the caller's hook or the default one.
struct Running : mirok_test::RunningApp {
    explicit Running(SetupHook setup = {}) : RunningApp(with_setup(std::move(setup))) {}
};

TEST(TestingPlatform, BuildFailureIsAnError) {
    auto runner = build(Builder{}, Context{}, failing_build("no display"));
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error().message, "no display");
}

TEST(TestingPlatform, QueriesFromAnotherThreadAreAnsweredByTheMainThread) {
    Running r;
    ASSERT_TRUE(r.ready());
    auto main = r.app().window("main");
    ASSERT_TRUE(main);
    bool answered_on_main = false;
    // run_on_main returns only after the lambda ran, so the flag is read afterwards without a
    // race; the test's own thread is not the main thread.
    ASSERT_TRUE(r.backend().run_on_main([&] { answered_on_main = r.app().is_main_thread(); }));
    EXPECT_TRUE(answered_on_main);
    EXPECT_FALSE(r.app().is_main_thread());
    EXPECT_EQ(main->is_visible(), false);
    EXPECT_EQ(main->url(), "app://localhost/index.html");
    // Show and focus from another thread are posted; once the loop has turned they took effect.
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->focus());
    ASSERT_TRUE(r.backend().sync());
    EXPECT_EQ(main->is_visible(), true);
    EXPECT_TRUE(r.backend().window("main")->focused);
}

TEST(TestingPlatform, CloseIsQueuedEvenOnTheMainThread) {
    Running r;
    ASSERT_TRUE(r.ready());
    bool still_there = false;
    // Close is queued rather than done at once: inside the same main-thread task the window is
    // still found.
    ASSERT_TRUE(r.backend().run_on_main([&] {
        (void)r.app().window("main")->close();
        still_there = r.app().window("main").has_value();
    }));
    EXPECT_TRUE(still_there);
    // After the loop turns the app no longer finds the window, the backend's record stays with
    // open false, and a fresh handle to the label fails eval and reports not visible.
    ASSERT_TRUE(r.backend().sync());
    EXPECT_FALSE(r.app().window("main"));
    EXPECT_FALSE(r.backend().window("main")->open);
    auto gone = Window(r.shared_backend(), "main");
    EXPECT_FALSE(gone.eval("1"));
    EXPECT_FALSE(gone.is_visible());
}

TEST(TestingPlatform, NavigationAsksTheHandlerAndMovesOnlyWhenAllowed) {
    using platform::NavigationDecision;
    using platform::NavigationFrame;
    // Each question is recorded as the target's href plus the frame the handler was told, so the
    // order and number of asks can be checked at the end.
    std::vector<std::string> asked;
    Running r([&](App& app) -> Result<> {
        WindowSettings s = hidden_main();
        // http loads, https needs the frame, anything else is cancelled.
        s.on_navigation = [&](const url::Url& target, const platform::Navigation& navigation) {
            const char* frame = navigation.frame == NavigationFrame::main  ? " main"
                                : navigation.frame == NavigationFrame::sub ? " sub"
                                                                           : " unknown";
            asked.push_back(target.href() + frame);
            if (target.scheme() == "http")
                return NavigationDecision::allow;
            if (target.scheme() == "https" && navigation.frame == NavigationFrame::unknown)
                return NavigationDecision::ask_with_frame;
            return NavigationDecision::cancel;
        };
        if (auto w = app.create_window(std::move(s)); !w)
            return std::unexpected(w.error());
        return {};
    });
    ASSERT_TRUE(r.ready());
    EXPECT_EQ(r.backend().fire_navigation("main", "ftp://example.com/"), false);
    // The handler is asked again only when this platform stands for one that found the frame.
    EXPECT_EQ(r.backend().fire_navigation("main", "https://example.com/a", {NavigationFrame::unknown}),
              false);
    // With a learned frame the handler is asked a second time, now with sub, and cancels; without
    // one, as for /a, the single ask_with_frame answer ends in a cancel.
    EXPECT_EQ(r.backend().fire_navigation("main", "https://example.com/b", {NavigationFrame::unknown},
                                          NavigationFrame::sub),
              false);
    EXPECT_EQ(r.app().window("main")->url(), "app://localhost/index.html");
    // navigate from the test thread is posted; once synced the handler has allowed it with frame
    // main, the url moved, and it is the only entry in navigations.
    ASSERT_TRUE(r.app().window("main")->navigate("http://127.0.0.1:1/a"));
    ASSERT_TRUE(r.backend().sync());
    EXPECT_EQ(r.app().window("main")->url(), "http://127.0.0.1:1/a");
    EXPECT_EQ(asked, (std::vector<std::string>{"ftp://example.com/ main", "https://example.com/a unknown",
                                               "https://example.com/b unknown", "https://example.com/b sub",
                                               "http://127.0.0.1:1/a main"}));
    EXPECT_EQ(r.backend().window("main")->navigations, std::vector<std::string>{"http://127.0.0.1:1/a"});
}

TEST(TestingPlatform, FolderPickerAnswersOnAThreadOfItsOwn) {
    Running r;
    ASSERT_TRUE(r.ready());
    std::thread::id answered_on, main_thread;
    std::optional<std::string> answer;
    ASSERT_TRUE(r.backend().run_on_main([&] {
        main_thread = std::this_thread::get_id();
        (void)r.app().pick_folder("Pick", [&](std::optional<std::string> folder) {
            answered_on = std::this_thread::get_id();
            answer = std::move(folder);
        });
    }));
    EXPECT_EQ(r.backend().open_folder_picks(), 1u);
    // The answer is read right after answer_folder_pick returns, so that call completes only once
    // the callback ran, on a thread other than the test and main threads.
    ASSERT_TRUE(r.backend().answer_folder_pick("/srv/x"));
    EXPECT_EQ(answer, "/srv/x");
    EXPECT_NE(answered_on, std::this_thread::get_id());
    EXPECT_NE(answered_on, main_thread);
    EXPECT_FALSE(r.backend().answer_folder_pick(std::nullopt)) << "no picker is open any more";
}

} // namespace
} // namespace platform::testing
