// Navigates the main window, or one of its frames, of a shell running on the testing platform to
// arbitrary addresses after the helper's hand-over, and checks what the navigation filter decided and
// did against its rules: page commands and deep links are cancelled in any frame, the embedded pages
// and the helper's origin load in any frame, a subframe may also hold about:blank, about:srcdoc and
// data: documents, other web addresses open in the browser only for the page itself or a followed
// link (where the frame is unknown at first, once the platform has found it out) and load nowhere,
// and everything else is cancelled without any action. The first byte picks a start the rest is
// appended to (its low three bits), the frame (the next two), whether a link was followed (the next
// one) and the frame the platform finds out later (the last two). The shell is started afresh now
// and then, so that what it records stays small.
#include "running_shell.hpp"
#include "support/temp_folder.hpp"

#include "shell/helper.hpp"
#include "shell/navigation.hpp"
#include "shell/reveal.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using roza_mirok::test::RunningShell;

constexpr std::string_view helper_url = "http://127.0.0.1:4567";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The home folder, found through MIROK_HOME, whose "folders.json" names the project "atlas".
struct Home {
    mirok_test::TempFolder folder;
    std::filesystem::path atlas = folder.folder("projects/atlas");
    Home() {
        folder.file("folders.json", R"({"atlas": ")" + atlas.string() + R"(", "gone": "/nonexistent/x"})");
        ::setenv("MIROK_HOME", folder.path().c_str(), 1);
    }
};

RunningShell& shell() {
    static Home home;
    static std::unique_ptr<RunningShell> running;
    static int uses = 0;
    if (!running || ++uses % 256 == 0) {
        running.reset();
        running = std::make_unique<RunningShell>();
        if (!running->ready())
            fail("the shell did not start");
        auto& helper = running->app().state<roza_mirok::Helper>();
        std::lock_guard lock(helper.url_lock);
        helper.url = helper_url;
    }
    return *running;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const std::string_view starts[] = {"",
                                              "mirok-desktop://",
                                              "mirok-desktop:",
                                              "mirok-desktop://show-folder?project=",
                                              "http://127.0.0.1:4567/",
                                              "https://",
                                              "marrowkin://open/",
                                              "app://localhost/"};
    static const platform::NavigationFrame frames[] = {
        platform::NavigationFrame::main, platform::NavigationFrame::sub, platform::NavigationFrame::unknown,
        platform::NavigationFrame::main};
    const platform::Navigation navigation{frames[(data[0] >> 3) & 3], ((data[0] >> 5) & 1) != 0};
    static const std::optional<platform::NavigationFrame> learned_frames[] = {
        std::nullopt, platform::NavigationFrame::main, platform::NavigationFrame::sub, std::nullopt};
    const auto learned = learned_frames[(data[0] >> 6) & 3];
    const std::string text =
        std::string(starts[data[0] & 7]) + std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto target = url::parse(text);
    if (!target)
        return 0;

    RunningShell& s = shell();
    auto& backend = s.backend();
    const std::size_t opened_before = backend.opened_urls().size();
    const std::size_t pickers_before = backend.folder_picks().size();
    const std::size_t revealed_before = backend.revealed().size();
    const auto allowed = backend.fire_navigation("main", text, navigation, learned);
    if (!allowed)
        fail("the navigation was not decided: " + allowed.error().message);
    const auto opened = backend.opened_urls();
    const std::size_t pickers = backend.folder_picks().size() - pickers_before;
    const auto revealed = backend.revealed();

    const std::string& scheme = target->scheme();
    const std::string_view host = target->host() ? std::string_view(*target->host()) : std::string_view();
    const bool command = scheme == roza_mirok::command_scheme;
    const bool web = scheme == "http" || scheme == "https";
    const bool sub = navigation.frame == platform::NavigationFrame::sub;
    const bool frame_document =
        scheme == "data" || (scheme == "about" && (target->path() == "blank" || target->path() == "srcdoc"));
    const bool stays =
        !command && scheme != "marrowkin" && scheme != "zadaridad" &&
        (scheme == platform::asset_scheme || target->origin() == helper_url || (sub && frame_document));
    if (*allowed != stays)
        fail(text + (*allowed ? " was allowed" : " was cancelled"));
    const bool page_itself = navigation.frame == platform::NavigationFrame::main ||
                             (navigation.frame == platform::NavigationFrame::unknown &&
                              learned == platform::NavigationFrame::main);
    const bool to_browser = web && !stays && (page_itself || navigation.link_clicked);
    if (opened.size() - opened_before != (to_browser ? 1u : 0u) ||
        (to_browser && opened.back() != target->href()))
        fail(text + ": the browser was asked wrongly");
    const bool picker =
        command && host != "show-folder" && host != "check-update" && host != "install-update";
    if (pickers != (picker ? 1u : 0u))
        fail(text + ": " + std::to_string(pickers) + " folder pickers");
    if (revealed.size() != revealed_before) {
        const auto project = roza_mirok::requested_project(*target);
        if (!command || host != "show-folder" || revealed.size() != revealed_before + 1 || project != "atlas")
            fail(text + ": a folder was revealed");
    }
    // Answer the pickers as a user who cancels them, so that none stays open.
    while (backend.answer_folder_pick(std::nullopt)) {
    }
    return 0;
}
