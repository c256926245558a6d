#include "running_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

#include "shell/deep_links.hpp"
#include "shell/navigation.hpp"
#include "shell/supervision/helper.hpp"
#include "update/notices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace roza_mirok::test {
namespace {

using mirok_test::ScopedEnv;
using mirok_test::TempFolder;

constexpr std::string_view helper_url = "http://127.0.0.1:4567";

enum class Stage { before_hand_over, after_hand_over };

// What one navigation of "main" did, as the user would notice it.
struct Outcome {
    bool allowed = false;
    std::vector<std::string> opened;
    std::size_t pickers = 0;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> scripts;
    std::optional<std::string> pending; // a deep-link route waiting for a helper page
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{allowed " << o.allowed << ", opened [";
    for (auto& u : o.opened)
        out << u << " ";
    out << "], pickers " << o.pickers << ", revealed [";
    for (auto& p : o.revealed)
        out << p << " ";
    return out << "], scripts " << o.scripts.size() << ", pending " << o.pending.value_or("none") << "}";
}

void hand_over(RunningShell& shell) {
    auto& helper = shell.app().state<Helper>();
    std::lock_guard lock(helper.url_lock);
    helper.url = helper_url;
}

// A home folder whose "folders.json" names the project "atlas", found through MIROK_HOME.
class Navigation : public ::testing::Test {
  protected:
    Navigation() : m_env("MIROK_HOME", m_home.path().string()) {
        m_project = m_home.folder("projects/atlas");
        m_home.file("folders.json", R"({"atlas": ")" + m_project.string() + R"("})");
    }

    Outcome navigate(Stage stage, const std::string& address, platform::Navigation navigation = {},
                     std::optional<platform::NavigationFrame> learned_frame = std::nullopt) {
        RunningShell shell;
        EXPECT_TRUE(shell.ready());
        if (stage == Stage::after_hand_over)
            hand_over(shell);
        auto& backend = shell.backend();
        auto allowed = backend.fire_navigation("main", address, navigation, learned_frame);
        EXPECT_TRUE(allowed.has_value()) << address;
        auto& helper = shell.app().state<Helper>();
        std::optional<std::string> pending;
        {
            std::lock_guard lock(helper.pending_lock);
            pending = helper.pending;
        }
        return Outcome{allowed.value_or(false), backend.opened_urls(), backend.folder_picks().size(),
                       backend.revealed(),      shell.scripts("main"), pending};
    }

    TempFolder m_home;
    ScopedEnv m_env;
    std::filesystem::path m_project;
};

TEST_F(Navigation, DecidesAndActsByTheRulesInOrder) {
    const Outcome cancelled{};
    const Outcome allowed{.allowed = true};
    const Outcome picker{.pickers = 1};
    const Outcome revealed{.revealed = {m_project}};
    auto browser = [](std::string address) { return Outcome{.opened = {std::move(address)}}; };
    struct Case {
        Stage stage;
        std::string address;
        Outcome expected;
    };
    const Stage before = Stage::before_hand_over, after = Stage::after_hand_over;
    const std::vector<Case> cases = {
        // Page commands: chosen by the exact host, always cancelled.
        {after, "mirok-desktop://show-folder?project=atlas", revealed},
        {after, "MIROK-DESKTOP://show-folder?project=atlas", revealed},
        {after, "Mirok-Desktop://show-folder/some/path?project=atlas#top", revealed},
        {after, "mirok-desktop://show-folder:8080/x?project=atlas", revealed},
        {before, "mirok-desktop://show-folder?project=atlas", revealed},
        {after, "mirok-desktop://show-folder?project=unknown", cancelled},
        {after, "mirok-desktop://Show-folder?project=atlas", picker},
        {after, "mirok-desktop://SHOW-FOLDER?project=atlas", picker},
        {after, "mirok-desktop://open-folder", picker},
        {after, "mirok-desktop://", picker},
        {after, "mirok-desktop:///show-folder?project=atlas", picker},
        {after, "mirok-desktop:show-folder?project=atlas", picker},
        {after, "mirok-desktop:", picker},
        {after, "mirok-desktop://install-update", cancelled},
        // The embedded pages.
        {before, "app://localhost/index.html", allowed},
        {after, "app://localhost/splash.html", allowed},
        // The helper's origin, only once it is known.
        {before, "http://127.0.0.1:4567/desktop/enter?key=ab",
         browser("http://127.0.0.1:4567/desktop/enter?key=ab")},
        {after, "http://127.0.0.1:4567/desktop/enter?key=ab", allowed},
        {after, "http://127.0.0.1:4567/projects/atlas#map", allowed},
        {after, "HTTP://127.0.0.1:4567", allowed},
        {after, "http://localhost:4567/", browser("http://localhost:4567/")},
        {after, "http://127.0.0.1:4568/", browser("http://127.0.0.1:4568/")},
        {after, "https://127.0.0.1:4567/", browser("https://127.0.0.1:4567/")},
        // Other web addresses go to the browser as their full text.
        {after, "https://example.com/a b?q=1#frag", browser("https://example.com/a%20b?q=1#frag")},
        {before, "HTTP://Example.COM", browser("http://example.com/")},
        // Everything else is cancelled without any action.
        {after, "about:blank", cancelled},
        {after, "data:text/html,<p>hi</p>", cancelled},
        {after, "file:///etc/passwd", cancelled},
        {after, "javascript:alert(1)", cancelled},
        {after, "ftp://127.0.0.1:4567/", cancelled},
        {after, "mailto:someone@example.com", cancelled},
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigate(c.stage, c.address), c.expected)
            << c.address << (c.stage == before ? " before" : " after") << " the hand-over";
}

// A frame of the page loads what the page itself may show and documents of its own making. Another
// web address opens the browser for the page itself, whatever started the navigation, and for a
// link the user follows in any frame; a frame's own load of it opens nothing. Where the platform
// does not know the frame, the filter waits for it when it matters, and nothing happens if it never
// comes.
TEST_F(Navigation, FramesLoadTheirOwnDocumentsAndOpenTheBrowserOnlyThroughLinks) {
    using platform::NavigationFrame;
    const Outcome cancelled{};
    const Outcome allowed{.allowed = true};
    const Outcome picker{.pickers = 1};
    const Outcome revealed{.revealed = {m_project}};
    const Outcome routed{.pending = "open/atlas#"};
    auto browser = [](std::string address) { return Outcome{.opened = {std::move(address)}}; };
    struct Case {
        NavigationFrame frame;
        bool link_clicked;
        std::string address;
        Outcome expected;
        std::optional<NavigationFrame> learned = std::nullopt; // what the platform finds out later
    };
    const auto sub = NavigationFrame::sub, unknown = NavigationFrame::unknown, main = NavigationFrame::main;
    const std::vector<Case> cases = {
        // What the page itself may show, a frame may show too.
        {sub, false, "http://127.0.0.1:4567/embed/chart", allowed},
        {sub, false, "app://localhost/index.html", allowed},
        {unknown, false, "http://127.0.0.1:4567/embed/chart", allowed},
        {unknown, true, "app://localhost/splash.html", allowed},
        // Documents of the frame's own making.
        {sub, false, "about:blank", allowed},
        {sub, false, "about:srcdoc", allowed},
        {sub, false, "about:blank#top", allowed},
        {sub, false, "data:text/html,<p>hi</p>", allowed},
        {sub, false, "DATA:image/png;base64,AAAA", allowed},
        {sub, false, "about:config", cancelled},
        {sub, false, "about:blankx", cancelled},
        // The page itself never shows them, and where the frame is unknown nothing waits for it.
        {main, true, "about:blank", cancelled},
        {main, false, "about:srcdoc", cancelled},
        {unknown, false, "about:blank", cancelled, sub},
        {unknown, true, "about:srcdoc", cancelled},
        {unknown, true, "data:text/html,<p>hi</p>", cancelled},
        // The page's own navigations open the browser, whatever started them.
        {main, false, "https://example.com/y", browser("https://example.com/y")},
        {main, true, "https://example.com/y", browser("https://example.com/y")},
        {unknown, false, "http://localhost:4567/", browser("http://localhost:4567/"), main},
        // A frame's own loads open nothing; a link the user follows in it does.
        {sub, false, "https://example.com/", cancelled},
        {sub, false, "http://127.0.0.1:4568/", cancelled},
        {unknown, false, "https://example.com/", cancelled, sub},
        {sub, true, "https://example.com/", browser("https://example.com/")},
        {unknown, true, "https://example.com/x", browser("https://example.com/x")},
        // A frame that is never found out opens nothing.
        {unknown, false, "https://example.com/", cancelled},
        // Commands and deep links behave as in the page itself.
        {sub, false, "mirok-desktop://show-folder?project=atlas", revealed},
        {unknown, false, "mirok-desktop://show-folder?project=atlas", revealed},
        {sub, false, "mirok-desktop://x", picker},
        {sub, false, "marrowkin://open/atlas", routed},
        {unknown, false, "zadaridad://open/atlas", routed},
        // Everything else is cancelled without any action.
        {sub, true, "file:///etc/passwd", cancelled},
        {sub, false, "javascript:alert(1)", cancelled},
        {unknown, true, "ftp://127.0.0.1:4567/", cancelled},
    };
    auto name = [](NavigationFrame f) {
        return f == sub ? " in a frame" : f == main ? " in the page" : " in either";
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigate(Stage::after_hand_over, c.address, {c.frame, c.link_clicked}, c.learned),
                  c.expected)
            << c.address << name(c.frame) << (c.link_clicked ? " through a link" : "")
            << (c.learned ? ", found to be" + std::string(name(*c.learned)) : "");
}

TEST_F(Navigation, AFrameThatLoadsLeavesThePageWhereItIs) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    hand_over(shell);
    auto& backend = shell.backend();
    ASSERT_EQ(backend.fire_navigation("main", "http://127.0.0.1:4567/projects"), true);
    for (auto address : {"data:text/html,<p>hi</p>", "http://127.0.0.1:4567/embed", "about:srcdoc"})
        EXPECT_EQ(backend.fire_navigation("main", address, {platform::NavigationFrame::sub}), true)
            << address;
    EXPECT_EQ(backend.window("main")->address, "http://127.0.0.1:4567/projects");
}

TEST_F(Navigation, CheckUpdateStartsAManualCheckOnAThreadOfItsOwn) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    hand_over(shell);
    // The check waits in its settings until the test lets it go on: run on the navigation's own
    // thread, it would hold the navigation until that wait gave up.
    struct Gate {
        std::promise<void> entered, open;
        std::shared_future<void> opened = open.get_future().share();
        std::atomic<bool> gave_up = false;
    };
    auto gate = std::make_shared<Gate>();
    {
        auto& updates = shell.app().state<update::Updates>();
        std::lock_guard lock(updates.settings_lock);
        updates.settings = [gate] {
            gate->entered.set_value();
            gate->gave_up = gate->opened.wait_for(mirok_test::hang_guard) != std::future_status::ready;
            return updater::Settings{};
        };
    }
    EXPECT_EQ(shell.backend().fire_navigation("main", "mirok-desktop://check-update"), false);
    ASSERT_EQ(gate->entered.get_future().wait_for(mirok_test::hang_guard), std::future_status::ready)
        << "no check started";
    EXPECT_FALSE(gate->gave_up) << "the navigation waited for the check";
    gate->open.set_value();
    // With no endpoint configured the check fails at once and, being a manual one, tells the page.
    ASSERT_TRUE(shell.wait_for_scripts("main", 1));
    EXPECT_EQ(shell.scripts("main"),
              std::vector{update::update_state_script(update::update_state_text("failed", ""))});
    EXPECT_TRUE(shell.backend().opened_urls().empty());
}

TEST_F(Navigation, DeepLinksFromThePageBecomeRoutes) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();

    // While no helper page shows, the route waits.
    EXPECT_EQ(backend.fire_navigation("main", "marrowkin://open/atlas#depth=2"), false);
    {
        auto& helper = shell.app().state<Helper>();
        std::lock_guard lock(helper.pending_lock);
        EXPECT_EQ(helper.pending, "open/atlas#depth=2");
    }

    hand_over(shell);
    ASSERT_TRUE(backend.fire_page_load("main", platform::PageLoadEvent::finished, "http://127.0.0.1:4567/"));
    EXPECT_EQ(backend.fire_navigation("main", "zadaridad://invite/crew-7"), false);
    EXPECT_EQ(backend.fire_navigation("main", "marrowkin://bogus/x"), false);
    EXPECT_EQ(shell.scripts("main"),
              (std::vector{link_event_script("open/atlas#depth=2"), link_event_script("invite/crew-7")}));
    EXPECT_TRUE(backend.opened_urls().empty());
    EXPECT_EQ(backend.window("main")->address, "http://127.0.0.1:4567/");
}

TEST_F(Navigation, CommandsLeaveThePageWhereItIs) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    hand_over(shell);
    auto& backend = shell.backend();
    ASSERT_EQ(backend.fire_navigation("main", "http://127.0.0.1:4567/projects"), true);
    for (auto address :
         {"mirok-desktop://show-folder?project=atlas", "mirok-desktop://x", "https://example.com/"})
        EXPECT_EQ(backend.fire_navigation("main", address), false) << address;
    EXPECT_EQ(backend.window("main")->address, "http://127.0.0.1:4567/projects");
    // A second request while a picker is open opens another one.
    EXPECT_EQ(backend.fire_navigation("main", "mirok-desktop://x"), false);
    EXPECT_EQ(backend.open_folder_picks(), 2u);
}

} // namespace
} // namespace roza_mirok::test
