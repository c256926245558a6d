// The failure page as the user sees it when the helper's start fails before "main" has finished
// loading its page: the message and the failed look must be on the page that shows, and stay there
// when the page is reloaded.
#include "page_process.hpp"
#include "support.hpp"
#include "support/temp_folder.hpp"

#include "shell/context.hpp"
#include "shell/menu.hpp"
#include "shell/start.hpp"
#include "shell/supervision/helper_start.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

using namespace gtk_test;
using mirok_test::ScopedEnv;
using mirok_test::TempFolder;
using platform::App;

namespace {

struct EarlyFailure {
    std::string name;
    // Sets the start up to fail; returns the message the page must show.
    std::function<std::string(const TempFolder& tmp, std::vector<std::unique_ptr<ScopedEnv>>& env)> prepare;
};

std::ostream& operator<<(std::ostream& out, const EarlyFailure& c) {
    return out << c.name;
}

const std::vector<EarlyFailure> early_failures = {
    {"home",
     [](const TempFolder& tmp, auto& env) {
         // "work" is a file: the home folder cannot be prepared, before any process starts.
         auto home = tmp.folder("home");
         tmp.file("home/work", "");
         env.push_back(std::make_unique<ScopedEnv>("MIROK_HOME", home.string()));
         return "Cannot write to " + home.string() + ": File exists (os error 17)";
     }},
    {"spawn",
     [](const TempFolder& tmp, auto& env) {
         // No login shell to wait for and no python3 on the PATH: the spawn fails at once.
         env.push_back(std::make_unique<ScopedEnv>("MIROK_HOME", tmp.folder("home").string()));
         env.push_back(std::make_unique<ScopedEnv>("SHELL", (tmp / "no-shell").string()));
         env.push_back(std::make_unique<ScopedEnv>("MIROK_HELPER", "python"));
         env.push_back(std::make_unique<ScopedEnv>("PATH", tmp.folder("empty-bin").string()));
         return std::string("The helper did not start: No such file or directory (os error 2)");
     }},
};

class GtkFailurePage : public ::testing::TestWithParam<EarlyFailure> {};

TEST_P(GtkFailurePage, TheMessageAndTheFailedLookReachThePageThatShows) {
    TempFolder tmp;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    const std::string message = GetParam().prepare(tmp, env);

    PageServer server;
    auto context = roza_mirok::generated_context();
    context.identifier = unique_app_id();
    context.resource_dir = tmp.path(); // no helper in it: the development form is chosen
    // The start runs as in the program; the test learns when it has ended, so that everything it
    // asked of the windows was posted before the test looks.
    auto started = std::make_shared<std::promise<void>>();
    auto start_ended = started->get_future();
    auto builder = roza_mirok::make_builder({.helper_start = [started](App app) {
        roza_mirok::run_helper_thread(std::move(app));
        started->set_value();
    }});
    auto setup = builder.setup;
    auto result = run_app(
        context, setup,
        [&](App app) {
            ASSERT_EQ(start_ended.wait_for(mirok_test::hang_guard), std::future_status::ready);
            auto main = app.window("main");
            ASSERT_TRUE(main);
            EXPECT_EQ(main->is_visible(), true);
            sync(app);
            EXPECT_FALSE(app.window("splash")) << "the failure page replaces the splash";

            // The page itself, read once it has loaded: its address, the message line and the class.
            const auto expected =
                nlohmann::json{{"page", "app://localhost/index.html"}, {"said", message}, {"failed", true}};
            auto page = ask_page(*main, server, failure_page_look);
            ASSERT_TRUE(page);
            EXPECT_EQ(nlohmann::json::parse(*page, nullptr, false), expected) << *page;

            // Reloaded, the page shows the message again once it has loaded, in a document of its own.
            ASSERT_TRUE(main->eval("window.beforeReload = true"));
            roza_mirok::handle_menu_event(app, "reload");
            EXPECT_TRUE(eventually([&] {
                return evaluate_now(app, "Marrowkin",
                                    "!window.beforeReload && document.body.classList.contains('failed')") ==
                       "true";
            }));
            page = ask_page(*main, server, failure_page_look);
            ASSERT_TRUE(page);
            EXPECT_EQ(nlohmann::json::parse(*page, nullptr, false), expected) << *page;
        },
        std::move(builder));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(EarlyFailures, GtkFailurePage, ::testing::ValuesIn(early_failures),
                         [](const auto& info) { return info.param.name; });

} // namespace
