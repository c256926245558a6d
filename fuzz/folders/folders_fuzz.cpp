// Reads arbitrary "folders.json" files for arbitrary "show-folder" requests, as the page command
// does, and checks the folder it settles on: an absolute path free of NUL. Paths go to the page as
// "mirok-folder" events, whose detail must read back as the path. Input: the request's query on the
// first line, the file after it.
#include "shell/folders.hpp"
#include "shell/reveal.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The scratch folder, removed with the static at exit.
struct Scratch {
    fs::path path;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        path = fs::path(tmp && *tmp ? tmp : "/tmp") / ("mirok-folders-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& home() {
    static const Scratch scratch;
    return scratch.path;
}

// The event's detail, read back as JSON.
void check_event(std::string_view path) {
    const std::string script = roza_mirok::folder_event_script(path);
    const std::string_view head = "window.dispatchEvent(new CustomEvent('mirok-folder', { detail: ";
    const std::string_view tail = " }))";
    if (!script.starts_with(head) || !script.ends_with(tail))
        fail("not a folder event: " + script);
    const std::string json = script.substr(head.size(), script.size() - head.size() - tail.size());
    const auto detail = nlohmann::json::parse(json, nullptr, false);
    if (detail.is_discarded() || !detail.is_string())
        fail("the detail is not a JSON string: " + json);
    const auto& text = detail.get_ref<const std::string&>();
    if (!text::is_valid_utf8(text))
        fail("the detail is not UTF-8");
    if (text::is_valid_utf8(path) ? text != path : text.find("\xEF\xBF\xBD") == std::string::npos)
        fail("the detail does not read back as the path: " + json);
    // Nothing the page could take for the end of the script or of the string.
    if (json.find('\n') != std::string::npos || json.find('\r') != std::string::npos)
        fail("a line break in the event: " + json);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view query = input.substr(0, end);
    const std::string_view file = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    check_event(input);

    auto address = url::parse("mirok-desktop://show-folder?" + std::string(query));
    if (!address)
        return 0;
    const auto project = roza_mirok::requested_project(*address);
    if (!project)
        return 0;
    if (!text::is_valid_utf8(*project))
        fail("a project name that is not UTF-8");
    {
        std::ofstream out(home() / "folders.json", std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    const auto folder = roza_mirok::project_folder(home(), *project);
    if (!folder)
        return 0;
    const std::string& path = folder->native();
    if (!folder->is_absolute() || path.find('\0') != std::string::npos)
        fail("not an absolute path free of NUL: " + path);
    (void)roza_mirok::is_folder(*folder);
    check_event(path);
    return 0;
}
