#include "shell/reveal.hpp"

#include "os/fd.hpp"
#include "shell/folders.hpp"
#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace roza_mirok {

namespace {

// The whole of a regular file as text. Anything else named "folders.json" (a directory, a FIFO
// with no writer, a device) is refused rather than read, so a request can never block the main
// thread or read without end.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0)
            return text;
        else if (errno != EINTR)
            return std::nullopt;
    }
}

} // namespace

std::optional<std::string> requested_project(const url::Url& address) {
    if (!address.query())
        return std::nullopt;
    for (auto& [name, value] : url::form_decode(*address.query()))
        if (name == "project")
            return std::move(value);
    return std::nullopt;
}

std::optional<std::filesystem::path> project_folder(const std::filesystem::path& home,
                                                    const std::string& project) {
    const auto text = read_regular_file(home / "folders.json");
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    const auto document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const auto member = document.find(project);
    if (member == document.end())
        return std::nullopt;
    const nlohmann::json* path = nullptr;
    if (member->is_string()) {
        path = &*member;
    } else if (member->is_object()) {
        if (auto inner = member->find("path"); inner != member->end() && inner->is_string())
            path = &*inner;
    }
    if (!path)
        return std::nullopt;
    const auto& bytes = path->get_ref<const std::string&>();
    // A NUL would cut the path short at the system call and name another folder; a relative path
    // would be taken from the shell's working folder, which means nothing to the helper that wrote
    // the list. Either way the folder shown would not be the project's.
    if (bytes.find('\0') != std::string::npos)
        return std::nullopt;
    std::filesystem::path folder(bytes);
    if (!folder.is_absolute())
        return std::nullopt;
    return folder;
}

void show_folder(const platform::App& app, const url::Url& address, const ResolveHome& resolve_home) {
    const auto project = requested_project(address);
    if (!project)
        return;
    const auto home = resolve_home(app);
    if (!home)
        return;
    // The list is read afresh every time, so the helper's latest changes to it count at once.
    const auto folder = project_folder(*home, *project);
    if (!folder || !is_folder(*folder))
        return;
    // The file manager is started and left alone; a failure to start it has no one to tell.
    (void)app.reveal(*folder);
}

} // namespace roza_mirok
