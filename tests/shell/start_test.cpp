#include "running_shell.hpp"

#include <gtest/gtest.h>

namespace roza_mirok::test {
namespace {

TEST(Start, BuildFailureEndsWithStatus101AndTheMessage) {
    platform::testing::Options options;
    options.build_error = "cannot open display :99";
    RunningShell shell(options);
    const int status = shell.stop();
    EXPECT_FALSE(shell.ready());
    EXPECT_EQ(status, 101);
    EXPECT_EQ(shell.error_lines(),
              std::vector<std::string>{"Marrowkin could not start: cannot open display :99"});
}

TEST(Start, RunsUntilExitAndReturnsItsCode) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    EXPECT_EQ(shell.stop(7), 7);
}

TEST(Start, OtherRunEventsPassWithoutEffect) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    ASSERT_TRUE(backend.sync());
    const auto journal = backend.journal();
    ASSERT_TRUE(backend.fire_run_event({platform::RunEvent::Kind::other, {}}));
    ASSERT_TRUE(backend.fire_run_event({platform::RunEvent::Kind::ready, {}}));
    ASSERT_TRUE(backend.fire_run_event({platform::RunEvent::Kind::urls_opened, {}}));
    ASSERT_TRUE(backend.sync());
    EXPECT_EQ(backend.journal(), journal);
    EXPECT_TRUE(backend.window("main")->scripts.empty());
    // An exit before any helper was handed over stops nothing and still ends normally.
    EXPECT_EQ(shell.stop(0), 0);
}

TEST(Start, NothingKeepsTheApplicationAliveAfterItEnded) {
    std::weak_ptr<platform::Backend> backend;
    {
        RunningShell shell;
        ASSERT_TRUE(shell.ready());
        // Handlers that own a copy of the handle: the navigation filter, the window-event
        // handler and an open folder picker.
        ASSERT_TRUE(shell.backend().fire_menu_event("open-folder"));
        backend = shell.app().backend();
        shell.stop();
    }
    EXPECT_TRUE(backend.expired());
}

} // namespace
} // namespace roza_mirok::test
