/*
 * Tests the shell's folder handling: is_folder on links and broken paths, the scripts for folder
 * and drag events, how drag and drop on the main window become scripts, the folder picker, and
 * show_folder. show_folder looks a project up in a folders.json list under a home folder and
 * reveals that project's path. FolderDisk builds a temporary tree that the fixtures share.
 * DragAndDrop and Reveal each keep a count from before every step and return only the scripts or
 * reveals that step added.
 */
#include "running_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

#include "os/fd.hpp"
#include "shell/folders.hpp"
#include "shell/reveal.hpp"
#include "shell/window_events.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>

namespace roza_mirok::test {
namespace {

using mirok_test::TempFolder;

using Kind = platform::WindowEvent::Kind;
using Scripts = std::vector<std::string>;

// The search resumes after the inserted value, so a value that contains the token is never
// replaced again. For example, text '{a}{a}' with token '{a}' and value 'x{a}' becomes 'x{a}{a}',
// then the search starts at 4 and the result is 'x{a}x{a}'.
std::string replace_all(std::string text, std::string_view token, const std::string& value) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

// A disk with a folder, a file, links to both, a dangling link and a loop of links.
class FolderDisk {
  public:
    // Every path lies under projects/ in a fresh temporary folder. The dangling link points at
    // projects/gone, which is never created, and missing names a path that is never created
    // either.
    FolderDisk() {
        folder = tmp.folder("projects/atlas");
        other_folder = tmp.folder("projects/beacon");
        file = tmp.file("projects/notes.txt", "notes");
        folder_link = tmp / "projects/atlas-link";
        std::filesystem::create_directory_symlink(folder, folder_link);
        file_link = tmp / "projects/notes-link";
        std::filesystem::create_symlink(file, file_link);
        dangling = tmp / "projects/dangling";
        std::filesystem::create_symlink(tmp / "projects/gone", dangling);
        loop = tmp / "projects/loop";
        // The link points at itself, so following it fails with too many levels of links instead
        // of reaching anything.
        std::filesystem::create_symlink(loop, loop);
        missing = tmp / "projects/missing";
    }

    // Replaces {folder}, {other}, {file}, {link}, {missing} with the paths of this disk.
    std::string fill(std::string text) const {
        text = replace_all(std::move(text), "{folder}", folder.string());
        text = replace_all(std::move(text), "{other}", other_folder.string());
        text = replace_all(std::move(text), "{file}", file.string());
        text = replace_all(std::move(text), "{link}", folder_link.string());
        return replace_all(std::move(text), "{missing}", missing.string());
    }

    TempFolder tmp;
    std::filesystem::path folder, other_folder, file, folder_link, file_link, dangling, loop, missing;
};

// Links are followed, so a link to a folder counts as a folder. An empty path, a dangling link, a
// loop and a path below a file give false rather than an error.
TEST(IsFolder, FollowsLinksAndTreatsErrorsAsNotAFolder) {
    FolderDisk disk;
    EXPECT_TRUE(is_folder(disk.folder));
    EXPECT_TRUE(is_folder(disk.folder_link));
    for (const auto& p : {disk.file, disk.file_link, disk.dangling, disk.loop, disk.missing,
                          std::filesystem::path(), disk.file / "below-a-file"})
        EXPECT_FALSE(is_folder(p)) << p;
}

TEST(FolderScripts, ArePageEventsWithTheTextAsAJsonString) {
    EXPECT_EQ(folder_event_script("/home/ana/My Repo"),
              R"(window.dispatchEvent(new CustomEvent('mirok-folder', { detail: "/home/ana/My Repo" })))");
    EXPECT_EQ(folder_event_script("/a\"b\\c\nd\x01/é"),
              R"(window.dispatchEvent(new CustomEvent('mirok-folder', { detail: "/a\"b\\c\nd\u0001/é" })))");
    EXPECT_EQ(folder_event_script("/bad\xFF\xC3"),
              R"(window.dispatchEvent(new CustomEvent('mirok-folder', { detail: "/bad)"
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              R"(" })))");
    EXPECT_EQ(drag_event_script(DragOver::folder),
              "window.dispatchEvent(new CustomEvent('mirok-drag', { detail: true }))");
    EXPECT_EQ(drag_event_script(DragOver::nothing),
              "window.dispatchEvent(new CustomEvent('mirok-drag', { detail: false }))");
}

class DragAndDrop : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(shell.ready()); }

    // Fires the event at the main window and returns only the scripts added since the last call,
    // counted from m_seen. Because the cases run in order on one shell, each case sees just its
    // own effect.
    Scripts fire(Kind kind, std::vector<std::filesystem::path> paths) {
        platform::WindowEvent event{kind, {}};
        for (auto& p : paths)
            event.paths.push_back(p.string());
        EXPECT_TRUE(shell.backend().fire_window_event("main", std::move(event)));
        auto all = shell.scripts("main");
        Scripts fresh(all.begin() + static_cast<std::ptrdiff_t>(m_seen), all.end());
        m_seen = all.size();
        return fresh;
    }

    FolderDisk disk;
    RunningShell shell;
    std::size_t m_seen = 0;
};

// Entering with at least one folder, links followed, sends drag true; anything else sends nothing,
// and moving sends nothing. A drop sends the first path that is a folder, as given and not
// resolved, or drag false when there is none. Leaving sends drag false.
TEST_F(DragAndDrop, SendsWhatTheTableSays) {
    const Scripts drag_true{drag_event_script(DragOver::folder)};
    const Scripts drag_false{drag_event_script(DragOver::nothing)};
    auto folder_event = [](const std::filesystem::path& p) {
        return Scripts{folder_event_script(p.string())};
    };
    struct Case {
        std::string what;
        Kind kind;
        std::vector<std::filesystem::path> paths;
        Scripts expected;
    };
    const std::vector<Case> cases = {
        {"entered with a file, then a folder", Kind::drag_entered, {disk.file, disk.folder}, drag_true},
        {"entered with only files", Kind::drag_entered, {disk.file, disk.file_link}, {}},
        {"entered with nothing", Kind::drag_entered, {}, {}},
        {"entered with a link to a folder", Kind::drag_entered, {disk.folder_link}, drag_true},
        {"entered with broken paths", Kind::drag_entered, {disk.missing, disk.dangling, disk.loop}, {}},
        {"moved", Kind::drag_moved, {}, {}},
        {"dropped two folders",
         Kind::drag_dropped,
         {disk.folder, disk.other_folder},
         folder_event(disk.folder)},
        {"dropped a file and a folder",
         Kind::drag_dropped,
         {disk.file, disk.other_folder},
         folder_event(disk.other_folder)},
        {"dropped a link to a folder",
         Kind::drag_dropped,
         {disk.missing, disk.folder_link},
         folder_event(disk.folder_link)},
        {"dropped only files", Kind::drag_dropped, {disk.file}, drag_false},
        {"dropped nothing", Kind::drag_dropped, {}, drag_false},
        {"dropped a path that does not exist", Kind::drag_dropped, {disk.missing}, drag_false},
        {"left", Kind::drag_left, {}, drag_false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fire(c.kind, c.paths), c.expected) << c.what;
}

// Main is closed and the close is synced, then the window handlers run on the main thread and
// on_folder_picked runs on this one. With no main window, none of them sends a script to any
// window.
TEST_F(DragAndDrop, SendsNothingWithoutTheMainWindow) {
    auto app = shell.app();
    ASSERT_TRUE(app.window("main")->close());
    shell.backend().sync();
    ASSERT_FALSE(app.window("main"));
    ASSERT_TRUE(shell.backend().run_on_main([&] {
        handle_window_event(app, {Kind::drag_entered, {disk.folder.string()}});
        handle_window_event(app, {Kind::drag_dropped, {disk.folder.string()}});
        handle_window_event(app, {Kind::drag_left, {}});
    }));
    on_folder_picked(app, disk.folder.string());
    EXPECT_EQ(shell.all_scripts(), Scripts{});
}

// Each call opens a picker of its own even while another is open. The answer with no choice sends
// nothing, and the other answer's path goes to the page without being checked.
TEST(FolderPicker, EveryRequestOpensAPickerOfItsOwn) {
    RunningShell shell;
    ASSERT_TRUE(shell.ready());
    auto& backend = shell.backend();
    auto app = shell.app();
    ASSERT_TRUE(backend.run_on_main([&] {
        open_folder_dialog(app);
        open_folder_dialog(app);
    }));
    EXPECT_EQ(backend.folder_picks(), (std::vector<std::string>{"Open a folder", "Open a folder"}));
    ASSERT_TRUE(backend.answer_folder_pick(std::nullopt));
    // The choice is passed on as it came, whether or not it is a folder now.
    ASSERT_TRUE(backend.answer_folder_pick("/no/such/folder"));
    EXPECT_EQ(shell.scripts("main"), Scripts{folder_event_script("/no/such/folder")});
}

// show_folder against a real home folder, found through the resolver seam.
class Reveal : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(shell.ready()); }

    // Returns just the paths this call revealed, taken from the backend's record after the size it
    // had before. The sync waits for the posted reveal to run, so the record is complete when it
    // is read.
    std::vector<std::filesystem::path> reveal(const std::string& address, const ResolveHome& resolve) {
        const auto before = shell.backend().revealed().size();
        auto parsed = url::parse(address);
        EXPECT_TRUE(parsed) << address;
        if (parsed)
            show_folder(shell.app(), *parsed, resolve);
        // From this thread the reveal is posted to the main thread.
        EXPECT_TRUE(shell.backend().sync());
        auto all = shell.backend().revealed();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    std::vector<std::filesystem::path> reveal(const std::string& address) {
        // The default resolver always gives the temporary home folder, so folders.json is read
        // from there.
        return reveal(address, [this](const platform::App&) -> HomeFolder { return home.path(); });
    }
    void write_list(std::string_view bytes) { home.file("folders.json", bytes); }

    FolderDisk disk;
    TempFolder home;
    RunningShell shell;
};

TEST_F(Reveal, FindsTheProjectsFolderByTheDecodedQuery) {
    // A project maps to a path string or to an object whose path is a string. Any other shape, a
    // relative path, a path with a NUL, or a path that is not a folder reveals nothing, while a
    // link to a folder is revealed as the link itself.
    write_list(disk.fill(R"({
        "atlas": "{folder}",
        "my app": {"path": "{other}", "name": "My app"},
        "café": "{folder}",
        "a+b&c": "{other}",
        "": "{other}",
        "linked": "{link}",
        "file": "{file}",
        "gone": "{missing}",
        "number-path": {"path": 7},
        "no-path": {"name": "x"},
        "nested": {"path": {"path": "{folder}"}},
        "number": 12,
        "null": null,
        "array": ["{folder}"],
        "relative": "projects/atlas",
        "here": ".",
        "nul": "{folder}\u0000/tail"
    })"));
    using Paths = std::vector<std::filesystem::path>;
    struct Case {
        std::string address;
        Paths expected;
    };
    // The project value is percent- and plus-decoded before lookup, so 'my+app' and 'my%20app'
    // both find 'my app', and '%2B' and '%26' stay literal. The first project parameter wins, a
    // missing or empty value finds the key '', and the parameter name must match exactly. A
    // fragment is never read.
    const std::vector<Case> cases = {
        {"mirok-desktop://show-folder?project=atlas", {disk.folder}},
        {"mirok-desktop://show-folder?project=my+app", {disk.other_folder}},
        {"mirok-desktop://show-folder?project=my%20app", {disk.other_folder}},
        {"mirok-desktop://show-folder?project=caf%C3%A9", {disk.folder}},
        {"mirok-desktop://show-folder?project=café", {disk.folder}},
        {"mirok-desktop://show-folder?project=a%2Bb%26c", {disk.other_folder}},
        {"mirok-desktop://show-folder?&&project=atlas&project=my+app", {disk.folder}},
        {"mirok-desktop://show-folder?x=1&project=my+app&project=atlas", {disk.other_folder}},
        {"mirok-desktop://show-folder?project=", {disk.other_folder}},
        {"mirok-desktop://show-folder?project", {disk.other_folder}},
        {"mirok-desktop://show-folder?project=linked", {disk.folder_link}},
        {"mirok-desktop://show-folder", {}},
        {"mirok-desktop://show-folder?", {}},
        {"mirok-desktop://show-folder?projects=atlas", {}},
        {"mirok-desktop://show-folder?Project=atlas", {}},
        {"mirok-desktop://show-folder#project=atlas", {}},
        {"mirok-desktop://show-folder?project=unknown", {}},
        {"mirok-desktop://show-folder?project=file", {}},
        {"mirok-desktop://show-folder?project=gone", {}},
        {"mirok-desktop://show-folder?project=number-path", {}},
        {"mirok-desktop://show-folder?project=no-path", {}},
        {"mirok-desktop://show-folder?project=nested", {}},
        {"mirok-desktop://show-folder?project=number", {}},
        {"mirok-desktop://show-folder?project=null", {}},
        {"mirok-desktop://show-folder?project=array", {}},
        {"mirok-desktop://show-folder?project=relative", {}},
        {"mirok-desktop://show-folder?project=here", {}},
        {"mirok-desktop://show-folder?project=nul", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reveal(c.address), c.expected) << c.address;
}

// A list that is not a JSON object of valid UTF-8, including an empty file, reveals nothing. The
// list is read again on each reveal, so a later usable list works at once.
TEST_F(Reveal, AnUnusableListRevealsNothing) {
    const std::string address = "mirok-desktop://show-folder?project=atlas";
    struct Case {
        std::string what;
        std::string list;
    };
    const std::vector<Case> cases = {
        {"not JSON", R"({"atlas": ")" + disk.folder.string() + R"(")"},
        {"not UTF-8", "{\"atlas\": \"" + disk.folder.string() + "\", \"other\": \"caf\xE9\"}"},
        {"an array", "[\"" + disk.folder.string() + "\"]"},
        {"a string", "\"" + disk.folder.string() + "\""},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write_list(c.list);
        EXPECT_TRUE(reveal(address).empty()) << c.what;
    }

    // A list that is usable again is read afresh.
    write_list(R"({"atlas": ")" + disk.folder.string() + R"("})");
    EXPECT_EQ(reveal(address), std::vector{disk.folder});

    // A missing list, or a folder where the list should be, also reveals nothing.
    std::filesystem::remove(home / "folders.json");
    EXPECT_TRUE(reveal(address).empty()) << "missing";

    std::filesystem::create_directory(home / "folders.json");
    EXPECT_TRUE(reveal(address).empty()) << "a folder";
    std::filesystem::remove(home / "folders.json");

    // A FIFO with no writer would block a plain read for ever.
    ASSERT_EQ(::mkfifo((home / "folders.json").c_str(), 0600), 0);
    // The reveal runs on its own thread, so that a blocking open or read shows up against the hang
    // guard instead of stalling the whole test.
    auto done = std::async(std::launch::async, [&] { return reveal(address); });
    if (done.wait_for(mirok_test::hang_guard) != std::future_status::ready) {
        // Give the stuck reader an end of file, so that the failure does not hang the test too.
        os::Fd writer(::open((home / "folders.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ADD_FAILURE() << "a FIFO blocks the reveal";
    }
    // get waits for the reveal whether or not it blocked, and a FIFO must reveal nothing.
    EXPECT_TRUE(done.get().empty()) << "a FIFO";
}

// The resolver is asked once for each reveal that names a project, and when it fails the reveal
// stops without showing anything.
TEST_F(Reveal, StopsWhenTheHomeFolderCannotBeResolved) {
    write_list(R"({"atlas": ")" + disk.folder.string() + R"("})");
    int asked = 0;
    auto failing = [&](const platform::App&) -> HomeFolder {
        ++asked;
        return std::unexpected(std::string("unknown path"));
    };
    EXPECT_TRUE(reveal("mirok-desktop://show-folder?project=atlas", failing).empty());
    EXPECT_EQ(asked, 1);
    // Without a project the home folder is not even looked for.
    EXPECT_TRUE(reveal("mirok-desktop://show-folder?other=1", failing).empty());
    EXPECT_EQ(asked, 1);
}

} // namespace
} // namespace roza_mirok::test
