// What the helper-supervision tests share: temporary folders, files, child listing, a small
// in-memory platform.
#pragma once

#include "platform/app.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace test_support {

inline const std::filesystem::path fixtures = MIROK_FIXTURES;

// A fresh folder removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text, bool executable = false);

// Processes whose parent is this process, with their state letter from /proc ("Z" for zombies).
struct ChildProcess {
    pid_t pid;
    char state;
};
std::vector<ChildProcess> children_of_this_process();

// Polls until the predicate holds or the limit passes; the limit only guards against a hang.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate())
            return true;
        ::usleep(10000);
    }
    return predicate();
}

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// An in-memory platform that records what the shell asks of it. Everything runs on the calling
// thread, which counts as the main thread.
class RecordingBackend : public platform::Backend {
  public:
    struct Action {
        std::string kind; // "show", "focus", "close", "eval", "navigate"
        std::string label;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    platform::Result<std::filesystem::path> resources = platform::fail("no resource folder");
    platform::Result<std::filesystem::path> data = platform::fail("unknown path");

    std::vector<Action> actions() const;
    void add_window(std::string label, bool visible);

    bool is_main_thread() const override { return true; }
    bool post(std::function<void()> work) override;
    platform::Result<std::filesystem::path> resource_dir() override { return resources; }
    platform::Result<std::filesystem::path> data_dir() override { return data; }
    platform::Error restart() override { return {"no restart here"}; }
    void exit(int) override {}

  protected:
    platform::Result<> create_window_impl(platform::WindowSettings settings) override;
    void show_impl(const std::string& label) override { record("show", label); }
    void focus_impl(const std::string& label) override { record("focus", label); }
    void close_impl(const std::string& label) override;
    platform::Result<bool> is_visible_impl(const std::string& label) override;
    platform::Result<std::string> url_impl(const std::string& label) override;
    void eval_impl(const std::string& label, const std::string& script) override {
        record("eval", label, script);
    }
    void navigate_impl(const std::string& label, const std::string& address) override {
        record("navigate", label, address);
    }
    void on_window_event_impl(const std::string&, platform::WindowEventHandler) override {}
    platform::Result<> set_menu_impl(platform::MenuBar) override { return {}; }
    void on_menu_event_impl(platform::MenuEventHandler) override {}
    platform::Result<> pick_folder_impl(std::string, platform::FolderPicked) override { return {}; }
    platform::Result<> open_url_impl(const std::string&) override { return {}; }
    platform::Result<> reveal_impl(const std::filesystem::path&) override { return {}; }

  private:
    struct WindowState {
        bool visible = false;
        std::string url;
    };
    void record(std::string kind, const std::string& label, std::string text = {});

    mutable std::mutex m_lock;
    std::map<std::string, WindowState, std::less<>> m_windows;
    std::vector<Action> m_actions;
};

} // namespace test_support
