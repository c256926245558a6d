/*
 * Checks the application menu the shell builds and what each menu item id does when the backend
 * fires it, including the folder picker's answer travelling back into the main window. Each test
 * starts a RunningShell, fires events through its backend, and then reads the scripts sent to each
 * window, the folder picks requested and the journal of window operations. One table of menu cases
 * is shared by two tests: one runs it with main open and one with main closed.
 */
#include "running_shell.hpp"

#include "shell/folders.hpp"
#include "shell/menu.hpp"
#include "update/notices.hpp"

#include <gtest/gtest.h>

namespace roza_mirok::test {
namespace {

using platform::MenuBar;
using platform::OwnItem;
using platform::Separator;
using platform::StandardItem;
using platform::StandardMenuItem;

// A standard item with no label of its own, unlike the Zoom entry, which overrides its label.
StandardMenuItem std_item(StandardItem role) {
    return {role, std::nullopt};
}

TEST(Menu, FiveSubmenusWithTheirItemsInOrder) {
    // U+2026 written as its UTF-8 bytes, so that three full stops cannot pass for it.
    const OwnItem add{"open-folder", "Add Repository\xE2\x80\xA6", "CmdOrCtrl+O"};
    const OwnItem sidebar{"toggle-sidebar", "Toggle Sidebar", "CmdOrCtrl+\\"};
    const OwnItem reload{"reload", "Reload", "CmdOrCtrl+R"};
    const OwnItem server{"org-server", "Organisation Server\xE2\x80\xA6", std::nullopt};
    const OwnItem update{"check-update", "Check for Updates\xE2\x80\xA6", std::nullopt};
    // Five submenus in this order, with separators between groups; only Window's maximize item
    // carries its own label.
    const MenuBar expected{{
        {"Marrowkin",
         {std_item(StandardItem::about), update, Separator{}, server, Separator{},
          std_item(StandardItem::services), Separator{}, std_item(StandardItem::hide),
          std_item(StandardItem::hide_others), std_item(StandardItem::show_all), Separator{},
          std_item(StandardItem::quit)}},
        {"File", {add, Separator{}, std_item(StandardItem::close_window)}},
        {"Edit",
         {std_item(StandardItem::undo), std_item(StandardItem::redo), Separator{},
          std_item(StandardItem::cut), std_item(StandardItem::copy), std_item(StandardItem::paste),
          std_item(StandardItem::select_all)}},
        {"View", {sidebar, reload, Separator{}, std_item(StandardItem::fullscreen)}},
        {"Window", {std_item(StandardItem::minimize), StandardMenuItem{StandardItem::maximize, "Zoom"}}},
    }};
    // build_menu is compared on its own first, then the same value as installed by a running
    // shell.
    EXPECT_EQ(build_menu(), expected);

    // The set-up hook makes exactly this the application menu.
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    EXPECT_EQ(shell.backend().menu(), expected);
}

// One row per fired id: the script expected in main, if any, whether the folder picker opens, and
// whether the script arrives later from a thread the item starts.
struct MenuCase {
    std::string id;
    std::optional<std::string> script; // sent to "main"
    bool opens_picker = false;
    bool from_thread = false; // the script comes later, from a thread the item starts
};

const std::vector<MenuCase> menu_cases = {
    {"reload", "location.reload()"},
    {"toggle-sidebar", "window.dispatchEvent(new Event('mirok-sidebar'))"},
    {"org-server", "window.dispatchEvent(new Event('mirok-server'))"},
    {"open-folder", std::nullopt, true},
    // A manual update check on a thread of its own; with no endpoint configured it fails at once.
    {"check-update", update::update_state_script(update::update_state_text("failed", "")), false, true},
    // Ids are compared whole and byte for byte.
    {"Reload", std::nullopt},
    {"reload ", std::nullopt},
    {"OPEN-FOLDER", std::nullopt},
    {"open-folder ", std::nullopt},
    {"toggle-Sidebar", std::nullopt},
    {"", std::nullopt},
    {"about", std::nullopt},
};

// Fires every case on one shell and compares counts before and after each, so a stray script or
// picker from any id is reported under that id.
TEST(MenuEvents, EachIdDoesItsOwnThingOnly) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    for (const auto& c : menu_cases) {
        const auto scripts_before = shell.scripts("main").size();
        const auto pickers_before = backend.folder_picks().size();
        ASSERT_TRUE(backend.fire_menu_event(c.id)) << c.id;
        if (c.from_thread) {
            // The update check answers from its own thread, so the test waits for the extra script
            // before reading.
            EXPECT_TRUE(shell.wait_for_scripts("main", scripts_before + 1)) << c.id;
        }
        auto scripts = shell.scripts("main");
        if (c.script) {
            ASSERT_EQ(scripts.size(), scripts_before + 1) << c.id;
            EXPECT_EQ(scripts.back(), *c.script);
        } else {
            EXPECT_EQ(scripts.size(), scripts_before) << "'" << c.id << "'";
        }
        EXPECT_EQ(backend.folder_picks().size(), pickers_before + (c.opens_picker ? 1 : 0)) << c.id;
    }
    // Across the whole table exactly one picker opened, with this title.
    EXPECT_EQ(backend.folder_picks(), std::vector<std::string>{"Open a folder"});
    // Nothing a menu event does touches the splash window.
    EXPECT_TRUE(shell.scripts("splash").empty());
}

// With main closed, the scripted items have nowhere to go: the picker request is the only new
// journal entry, and the update check shows only as an error line.
TEST(MenuEvents, WithMainClosedOnlyThePickerAndTheCheckAct) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    ASSERT_TRUE(shell.app().window("main")->close());
    ASSERT_TRUE(backend.sync());
    ASSERT_FALSE(shell.app().window("main"));
    const auto journal = backend.journal();
    for (const auto& c : menu_cases)
        ASSERT_TRUE(backend.fire_menu_event(c.id)) << c.id;
    // The check tells the page nothing now, but it runs: with no endpoint it says why it failed.
    EXPECT_TRUE(shell.wait_for_error_line("update: could not check"));
    // The sync lets queued work reach the journal before it is compared.
    ASSERT_TRUE(backend.sync());
    auto expected = journal;
    expected.push_back("pick_folder Open a folder");
    EXPECT_EQ(backend.journal(), expected) << "an item acted on another window";
    EXPECT_TRUE(backend.window("splash")->scripts.empty());
    EXPECT_EQ(backend.folder_picks().size(), 1u);
}

// A cancelled pick is answered first and sends nothing; each chosen folder then arrives as the
// JSON string detail of a mirok-folder event.
TEST(FolderPicker, ChosenFolderReachesThePageFromTheDialogThread) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();

    ASSERT_TRUE(backend.fire_menu_event("open-folder"));
    ASSERT_TRUE(backend.answer_folder_pick(std::nullopt));
    EXPECT_TRUE(shell.scripts("main").empty()) << "a cancelled picker sends nothing";

    struct Case {
        std::string folder;
        std::string detail;
    };
    // Quotes, backslashes and newlines are escaped in the detail, and quote and parenthesis
    // characters stay inside the string literal.
    const Case cases[] = {
        {"/home/ana/src/demo", R"("/home/ana/src/demo")"},
        {"/tmp/a \"b\\c\nd", R"("/tmp/a \"b\\c\nd")"},
        {"/tmp/\xC3\xA9t\xC3\xA9", "\"/tmp/\xC3\xA9t\xC3\xA9\""},
        {"/tmp/bad\xFF", "\"/tmp/bad\xEF\xBF\xBD\""},
        {"/tmp/'); alert(1); ('", R"("/tmp/'); alert(1); ('")"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(backend.fire_menu_event("open-folder"));
        // The sync lets the picker request reach the backend before it is answered.
        ASSERT_TRUE(backend.sync());
        ASSERT_TRUE(backend.answer_folder_pick(c.folder));
        auto scripts = shell.scripts("main");
        ASSERT_FALSE(scripts.empty());
        EXPECT_EQ(scripts.back(),
                  "window.dispatchEvent(new CustomEvent('mirok-folder', { detail: " + c.detail + " }))");
    }
    // One script per case and none for the cancelled pick.
    EXPECT_EQ(shell.scripts("main").size(), std::size(cases));
}

// Closing main while the picker is open drops the answer, so no window gets any script.
TEST(FolderPicker, AChosenFolderIsDroppedWhenMainIsGone) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    ASSERT_TRUE(backend.fire_menu_event("open-folder"));
    ASSERT_TRUE(shell.app().window("main")->close());
    ASSERT_TRUE(backend.sync());
    ASSERT_TRUE(backend.answer_folder_pick("/tmp/x"));
    EXPECT_EQ(shell.all_scripts(), std::vector<std::string>{});
}

} // namespace
} // namespace roza_mirok::test
