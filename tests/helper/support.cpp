#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace test_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirok-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text, bool executable) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
}

std::vector<ChildProcess> children_of_this_process() {
    std::vector<ChildProcess> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid())
            children.push_back({static_cast<pid_t>(std::stoi(name)), state});
    }
    return children;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name))
        m_old = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

std::vector<RecordingBackend::Action> RecordingBackend::actions() const {
    std::lock_guard lock(m_lock);
    return m_actions;
}

void RecordingBackend::add_window(std::string label, bool visible) {
    platform::WindowSettings settings;
    settings.label = std::move(label);
    settings.visible = visible;
    (void)platform::App(shared_from_this()).create_window(std::move(settings));
}

bool RecordingBackend::post(std::function<void()> work) {
    work();
    return true;
}

platform::Result<> RecordingBackend::create_window_impl(platform::WindowSettings settings) {
    std::lock_guard lock(m_lock);
    m_windows[settings.label] = WindowState{settings.visible, "mirok://localhost/index.html"};
    return {};
}

void RecordingBackend::record(std::string kind, const std::string& label, std::string text) {
    std::lock_guard lock(m_lock);
    auto window = m_windows.find(label);
    if (window == m_windows.end())
        return;
    if (kind == "show")
        window->second.visible = true;
    if (kind == "navigate")
        window->second.url = text;
    m_actions.push_back({std::move(kind), label, std::move(text), std::chrono::steady_clock::now()});
}

void RecordingBackend::close_impl(const std::string& label) {
    record("close", label);
    {
        std::lock_guard lock(m_lock);
        m_windows.erase(label);
    }
    window_gone(label);
}

platform::Result<bool> RecordingBackend::is_visible_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    auto window = m_windows.find(label);
    if (window == m_windows.end())
        return platform::fail("no window " + label);
    return window->second.visible;
}

platform::Result<std::string> RecordingBackend::url_impl(const std::string& label) {
    std::lock_guard lock(m_lock);
    auto window = m_windows.find(label);
    if (window == m_windows.end())
        return platform::fail("no window " + label);
    return window->second.url;
}

} // namespace test_support
