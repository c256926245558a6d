// What the GUI tests share: an X server of their own, a loopback server the pages report to, an
// application run with a driver thread, and X tools to look at the windows from outside.
#pragma once

#include "platform/app.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace gtk_test {

using namespace std::chrono_literals;

// An X server (Xvfb) of the test process's own, with a window manager (openbox) when asked, that
// DISPLAY points at from the start on; both are stopped at the end. The window manager counts as
// started only once it manages the screen; a pair that does not get there is started again, and
// after a few attempts the constructor throws with what the programs wrote (their logs go to the
// given folder).
class OwnDisplay {
  public:
    OwnDisplay(bool with_window_manager, const std::filesystem::path& logs);
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

  private:
    // What went wrong, or nothing when the display is ready.
    std::string start(bool with_window_manager, const std::filesystem::path& logs);
    void stop();
    pid_t m_server = -1;
    pid_t m_manager = -1;
};

// The main function of a GUI test program: runs its tests on an X server (and with a window manager
// when asked) of the process's own, so that parallel tests never see each other's windows, and with
// a home, data, configuration and cache folder of its own, so that WebKit, GTK and the window
// manager leave nothing behind in the user's. A run that only lists the tests starts none.
int run_tests_on_own_display(int argc, char** argv, bool with_window_manager);

// A loopback HTTP server: pages report messages with GET /report?m=..., and GET /hold/<name>
// answers only once release(name) was called (a slow resource), or closes without an answer once
// fail(name) was. Other paths answer from pages().
class PageServer {
  public:
    PageServer();
    ~PageServer();
    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    void page(std::string path, std::string type, std::string body);
    // GET path answers "302 Found" with the location.
    void redirect(std::string path, std::string location);
    // The path of every request so far, reports included.
    std::vector<std::string> requests();
    void release(const std::string& name);
    // Ends the held request for /hold/<name> without an answer: the load fails.
    void fail(const std::string& name);
    // Waits until the message arrived; false after the timeout.
    bool wait_for(const std::string& message, std::chrono::milliseconds timeout = mirok_test::hang_guard);
    // Waits until the messages so far satisfy the condition, and returns them.
    std::optional<std::vector<std::string>>
    wait_until(const std::function<bool(const std::vector<std::string>&)>& condition,
               std::chrono::milliseconds timeout = mirok_test::hang_guard);
    std::vector<std::string> messages();

  private:
    // Reads the request and answers it; the caller closes the connection.
    void serve(int client);
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread; // accepts connections
    // One thread per connection, by serial number; a thread that is done puts its number in
    // m_finished, and the accepting thread joins it.
    std::map<int, std::thread> m_serving;
    std::vector<int> m_finished;
    std::set<int> m_open; // descriptors of the connections being served
    int m_connections = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    std::map<std::string, bool> m_released;
    std::map<std::string, bool> m_failed;
    std::map<std::string, std::pair<std::string, std::string>> m_pages;
    std::map<std::string, std::string> m_redirects;
    std::vector<std::string> m_requests;
    bool m_stopping = false;
};

// A script that reports a message to the server: report('text').
std::string report_script(const PageServer& server);
// Has the window's page evaluate the script expression and report its value as JSON text; the
// answer, or nothing when none came.
std::optional<std::string> ask_page(platform::Window window, PageServer& server,
                                    const std::string& expression);
// What the shell's failure page shows, for ask_page: its address, its message line and whether it
// has the failed look.
inline const std::string failure_page_look = "{page: location.href,"
                                             " said: document.getElementById('said').textContent,"
                                             " failed: document.body.classList.contains('failed')}";

// A context serving the given pages ("/index.html" -> html) under the asset scheme.
platform::Context test_context(std::map<std::string, std::string> pages, std::string identifier = {});
std::string unique_app_id();

// Runs the application on this thread; the driver runs on its own thread once the application is
// ready; the application exits with 0 when it returns, unless it asked for another status first.
// A driver still running after `driver_guard` fails the run: it has longer than any one of its
// waits, so that a wait that fails says so first.
constexpr auto driver_guard = 4 * mirok_test::hang_guard;
struct RunResult {
    int status = -1;
    bool timed_out = false;
    std::vector<platform::RunEvent::Kind> events;
};
// The backend loads its web-process extension from `web_extensions` (the build's, unless a test
// says otherwise).
RunResult run_app(platform::Context context, platform::SetupHook setup,
                  std::function<void(platform::App)> driver, platform::Builder builder = {},
                  std::vector<std::string> argv = {},
                  std::filesystem::path web_extensions = MIROK_WEB_EXTENSIONS_DIR);

// Runs a command, returns its standard output (and the status through status when given).
using mirok_test::capture;
// Waits for what only the X server or the system can tell.
using mirok_test::eventually;
// Returns once the main thread has run everything posted to it before this call.
void sync(const platform::App& app);

// A window labelled "main" on the embedded index.html, 900 by 600, with the given title.
platform::WindowSettings main_window(const std::string& title);
// Installs the menu bar; the id of every chosen item is recorded before the handler acts on it.
platform::Result<> set_recorded_menu(const platform::App& app, platform::MenuBar menu,
                                     platform::MenuEventHandler handler,
                                     mirok_test::Recorder<std::string>& ids);

// X window of the given title, as xdotool finds it (mapped or not).
std::optional<std::string> x_window(const std::string& title);
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
Geometry geometry(const std::string& window);
// Waits until the window of the given title is viewable, activates it and clicks into it at (x, y),
// which gives its web view the keyboard focus; the X window, or nothing when it never showed.
std::optional<std::string> focus_page(const std::string& title, int x, int y);
std::string xprop(const std::string& window, const std::string& property);
// Asks the window to close as a window manager does (WM_DELETE_WINDOW), e.g. when the user
// closes it from a task bar.
void wm_close(const std::string& window);

// "#rrggbb" of one screen pixel; also saves the whole screen when save_as is given.
std::string pixel(int x, int y);
void screenshot(const std::string& file);

} // namespace gtk_test
