/*
 * A loopback HTTP server runs one accepting thread that spawns a thread per connection, and one
 * mutex with one condition variable guards all of its shared state, including the pages,
 * redirects, held names, messages and the record of requests. Pages report by fetching /report,
 * and the helpers below wait on those messages. run_app runs the application on the calling
 * thread, with a driver thread and a watchdog thread started once the application is ready. The
 * remaining helpers look at windows from outside by running X programs or by sending an Xlib
 * event.
 */
#include "support.hpp"

#include "platform/gtk/gtk.hpp"

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace gtk_test {

// ---- loopback server ---------------------------------------------------------------------------

PageServer::PageServer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listener, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    // The chosen port is only known after bind, so it is read back from the socket.
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] {
        while (true) {
            int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Interrupted or aborted accepts are retried. Any other failure, such as the
            // destructor shutting the listener down, ends the accepting thread.
            if (client < 0 && (errno == EINTR || errno == ECONNABORTED))
                continue;
            if (client < 0)
                return;
            std::lock_guard lock(m_lock);
            // Each finished thread pushed its serial while holding this lock and has since
            // released it, so each join only waits for that thread's function to return.
            for (int done : m_finished) {
                m_serving[done].join();
                m_serving.erase(done);
            }
            m_finished.clear();
            // A connection accepted after stopping began is closed at once, so no thread is added
            // once the destructor has started joining.
            if (m_stopping) {
                close(client);
                return;
            }
            m_open.insert(client);
            // Threads are keyed by a serial that starts at 1 and only grows, because descriptor
            // numbers are reused as soon as they are closed.
            const int serial = ++m_connections;
            m_serving.emplace(serial, std::thread([this, client, serial] {
                                  serve(client);
                                  // Closed under the lock, so that the destructor never shuts down a
                                  // descriptor number that has been given to something else.
                                  std::lock_guard finished(m_lock);
                                  m_open.erase(client);
                                  close(client);
                                  m_finished.push_back(serial);
                              }));
        }
    });
}

// The threads that serve connections read the members: all of them end before the members go.
// Held requests end on m_stopping, connections that never sent a whole request (WebKit opens some
// ahead of its requests) on their shutdown.
PageServer::~PageServer() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Shutting the listener down makes the blocked accept4 fail, and the accepting thread must be
    // joined before m_serving is taken, so that it adds no threads afterwards.
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    std::map<int, std::thread> serving;
    {
        std::lock_guard lock(m_lock);
        for (int client : m_open)
            shutdown(client, SHUT_RDWR);
        // The threads are joined outside the lock, because each one takes m_lock once more to
        // record that it has finished.
        serving.swap(m_serving);
    }
    for (auto& [serial, thread] : serving)
        thread.join();
    close(m_listener);
}

void PageServer::page(std::string path, std::string type, std::string body) {
    std::lock_guard lock(m_lock);
    // Registering the same path again replaces the earlier page.
    m_pages[path] = {std::move(type), std::move(body)};
}

void PageServer::fail(const std::string& name) {
    std::lock_guard lock(m_lock);
    m_failed[name] = true;
    // A wait for /hold/<name> re-checks its predicate on this notification and then ends without
    // answering.
    m_changed.notify_all();
}

void PageServer::release(const std::string& name) {
    std::lock_guard lock(m_lock);
    m_released[name] = true;
    m_changed.notify_all();
}

// Decodes "%hh" as a hex byte and '+' as a space, so "a%20b+c" becomes "a b c". A '%' with fewer
// than two characters after it is copied as it is.
static std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

void PageServer::serve(int client) {
    std::string request;
    char buffer[4096];
    // Reads only until the blank line that ends the headers, so a request body is never read. A
    // closed or failed connection stops the loop with whatever arrived.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = request.find(' ') + 1;
    // The path is the request target between the first two spaces, for example "/hold/x" from "GET
    // /hold/x HTTP/1.1", and it keeps any query.
    std::string path = request.substr(start, request.find(' ', start) - start);
    std::string type = "text/plain", body = "ok";
    std::string status = "200 OK", location;
    {
        std::lock_guard lock(m_lock);
        m_requests.push_back(path);
        // A redirect takes precedence over every other kind of path, and the request is recorded
        // before it is answered.
        if (auto it = m_redirects.find(path); it != m_redirects.end()) {
            status = "302 Found";
            location = "Location: " + it->second + "\r\n";
        }
    }
    // A redirect skips the other handling, so its reply still carries the default body "ok".
    if (!location.empty()) {
    } else if (path.starts_with("/report?m=")) {
        std::lock_guard lock(m_lock);
        // The ten characters of "/report?m=" are dropped before decoding. Every waiter is woken to
        // re-check its condition.
        m_messages.push_back(percent_decode(path.substr(10)));
        m_changed.notify_all();
    } else if (path.starts_with("/hold/")) {
        std::string name = path.substr(6);
        std::unique_lock lock(m_lock);
        // Indexing the maps adds a false entry for a name not seen before. Stopping also ends the
        // wait, and the page stored for the full path, or "ok", is sent.
        m_changed.wait(lock, [&] { return m_stopping || m_released[name] || m_failed[name]; });
        if (m_failed[name])
            return; // closed without an answer
        if (auto it = m_pages.find(path); it != m_pages.end())
            std::tie(type, body) = it->second;
    } else {
        std::lock_guard lock(m_lock);
        if (auto it = m_pages.find(path); it != m_pages.end())
            std::tie(type, body) = it->second;
    }
    std::string reply =
        "HTTP/1.1 " + status + "\r\n" + location + "Content-Type: " + type +
        "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL keeps a peer that has already gone away from raising SIGPIPE. The result of
    // send is ignored.
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

bool PageServer::wait_for(const std::string& message, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    // The predicate is checked once on entry and again on each notification from a report, a
    // release or a fail.
    return m_changed.wait_for(lock, timeout, [&] {
        return std::find(m_messages.begin(), m_messages.end(), message) != m_messages.end();
    });
}

std::optional<std::vector<std::string>>
PageServer::wait_until(const std::function<bool(const std::vector<std::string>&)>& condition,
                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    // The messages are copied while the lock is still held, so they are the same list that
    // satisfied the condition.
    if (!m_changed.wait_for(lock, timeout, [&] { return condition(m_messages); }))
        return std::nullopt;
    return m_messages;
}

void PageServer::redirect(std::string path, std::string location) {
    std::lock_guard lock(m_lock);
    m_redirects[std::move(path)] = std::move(location);
}

std::vector<std::string> PageServer::requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::vector<std::string> PageServer::messages() {
    std::lock_guard lock(m_lock);
    return m_messages;
}

std::string report_script(const PageServer& server) {
    // A no-cors fetch has an opaque response, but only the request matters here, because the
    // server records it.
    return "<script>function report(m){fetch('" + server.base() +
           "/report?m='+encodeURIComponent(m),{mode:'no-cors'});}</script>";
}

std::optional<std::string> ask_page(platform::Window window, PageServer& server,
                                    const std::string& expression) {
    // Only a message that comes after the question is its answer.
    const std::size_t before = server.messages().size();
    // The expression is pasted into the script as it is, and its value is reported as JSON text. A
    // failed eval gives nothing.
    if (!window.eval("fetch('" + server.base() + "/report?m=' + encodeURIComponent(JSON.stringify(" +
                     expression + ")), {mode: 'no-cors'})"))
        return std::nullopt;
    auto messages = server.wait_until([before](const auto& m) { return m.size() > before; });
    if (!messages)
        return std::nullopt;
    // If three messages came before the question, then messages[3] is taken as the answer.
    return (*messages)[before];
}

// ---- running the application ---------------------------------------------------------------

std::string unique_app_id() {
    // The counter is static and atomic, so calls from different threads never repeat an id. For
    // example, the second call in process 4242 gives "org.mirok.gtktest.p4242n1".
    static std::atomic<int> serial{0};
    return "org.mirok.gtktest.p" + std::to_string(getpid()) + "n" + std::to_string(serial++);
}

platform::Context test_context(std::map<std::string, std::string> pages, std::string identifier) {
    platform::Context c;
    c.product_name = "Mirok Test";
    c.version = "9.8.7";
    c.identifier = identifier.empty() ? unique_app_id() : identifier;
    c.description = "a test application";
    // Both lambdas share one map through shared_ptr, so copies of the context keep the pages
    // alive.
    auto store = std::make_shared<std::map<std::string, std::string>>(std::move(pages));
    c.resolve_asset = [store](std::string_view path) -> std::optional<std::string> {
        std::string key(path);
        // "index.html" becomes "/index.html", which is the key that asset then looks up exactly.
        if (!key.starts_with("/"))
            key = "/" + key;
        if (store->contains(key))
            return key;
        return std::nullopt;
    };
    c.asset = [store](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        auto it = store->find(std::string(key));
        if (it == store->end())
            return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    };
    c.mime_type = [](std::string_view key) -> std::string_view {
        // Any other extension is served as text/plain.
        if (key.ends_with(".html"))
            return "text/html";
        if (key.ends_with(".css"))
            return "text/css";
        return "text/plain";
    };
    return c;
}

RunResult run_app(platform::Context context, platform::SetupHook setup,
                  std::function<void(platform::App)> driver, platform::Builder builder,
                  std::vector<std::string> argv, std::filesystem::path web_extensions) {
    builder.setup_hook(std::move(setup));
    if (argv.empty())
        argv.push_back("gtk-test");
    auto runner = platform::gtk::build(std::move(builder), std::move(context),
                                       platform::gtk::Options{argv, std::move(web_extensions)});
    // A failed build is turned into an exception that carries the backend's message.
    if (!runner)
        throw std::runtime_error(runner.error().message);
    RunResult result;
    std::thread driving;
    std::atomic<bool> done{false};
    std::mutex watch_lock;
    std::condition_variable watch;
    std::thread watchdog;
    // run blocks until the application's loop ends, and every event kind is recorded in order.
    result.status = (*runner)->run([&](platform::App& app, const platform::RunEvent& event) {
        result.events.push_back(event.kind);
        if (event.kind == platform::RunEvent::Kind::ready) {
            // The driver works on a copy of the App handle and must not block the main loop, which
            // this callback runs on.
            driving = std::thread([app, &driver, &done, &watch] {
                driver(app);
                app.exit(0); // a driver that stopped early must not leave the application running
                done = true;
                watch.notify_all();
            });
            watchdog = std::thread([app, &done, &watch, &watch_lock, &result] {
                std::unique_lock lock(watch_lock);
                // If done is not set within driver_guard, the run is marked timed out and the
                // application is made to exit with 99.
                if (!watch.wait_for(lock, driver_guard, [&] { return done.load(); })) {
                    result.timed_out = true;
                    app.exit(99);
                }
            });
        }
    });
    // The loop can also end without the driver, for example when the application exits by itself,
    // so done is set here to release the watchdog. Without a ready event, neither thread was
    // started.
    done = true;
    watch.notify_all();
    if (driving.joinable())
        driving.join();
    if (watchdog.joinable())
        watchdog.join();
    return result;
}

// ---- outside looks ---------------------------------------------------------------------------

void sync(const platform::App& app) {
    // The posted work holds the only promise: dropped when the loop ends, it wakes this thread.
    auto done = std::make_shared<std::promise<void>>();
    auto turned = done->get_future();
    // If the work cannot be posted, this returns without waiting.
    if (app.post([done = std::move(done)] { done->set_value(); }))
        turned.wait();
}

platform::WindowSettings main_window(const std::string& title) {
    platform::WindowSettings s;
    s.label = "main";
    s.page = "index.html";
    s.title = title;
    s.inner_size = {900, 600};
    return s;
}

platform::Result<> set_recorded_menu(const platform::App& app, platform::MenuBar menu,
                                     platform::MenuEventHandler handler,
                                     mirok_test::Recorder<std::string>& ids) {
    if (auto r = app.set_menu(std::move(menu)); !r)
        return r;
    // ids is captured by reference, so the recorder must outlive every menu event. The id is
    // recorded before the handler runs.
    app.on_menu_event([&ids, handler = std::move(handler)](platform::App& menu_app, const std::string& id) {
        ids.add(id);
        handler(menu_app, id);
    });
    return {};
}

std::optional<std::string> x_window(const std::string& title) {
    // The anchored pattern matches only the whole title. When several windows match, the first
    // line is used.
    std::string out = capture({"xdotool", "search", "--name", "^" + title + "$"});
    if (out.empty())
        return std::nullopt;
    return out.substr(0, out.find('\n'));
}

Geometry geometry(const std::string& window) {
    std::string out = capture({"xwininfo", "-id", window});
    auto number = [&](const std::string& key) {
        auto at = out.find(key);
        // A key that is missing reads as 0. atoi skips the spaces that follow the key.
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
    };
    Geometry g;
    g.x = number("Absolute upper-left X:");
    g.y = number("Absolute upper-left Y:");
    g.width = number("Width:");
    g.height = number("Height:");
    g.viewable = out.find("IsViewable") != std::string::npos;
    return g;
}

std::optional<std::string> focus_page(const std::string& title, int x, int y) {
    std::optional<std::string> window;
    // eventually retries until xdotool finds the window and xwininfo reports it as viewable.
    if (!eventually([&] {
            window = x_window(title);
            return window && geometry(*window).viewable;
        }))
        return std::nullopt;
    // --sync waits until the window is active, so the click that follows lands on it.
    capture({"xdotool", "windowactivate", "--sync", *window});
    capture(
        {"xdotool", "mousemove", "--window", *window, std::to_string(x), std::to_string(y), "click", "1"});
    return window;
}

std::string xprop(const std::string& window, const std::string& property) {
    return capture({"xprop", "-id", window, property});
}

void wm_close(const std::string& window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        throw std::runtime_error("cannot open the display");
    XEvent event{};
    event.xclient.type = ClientMessage;
    // The id is parsed as a decimal number.
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW is the request a window manager
    // sends when the user closes a window.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    // XCloseDisplay flushes the queued event before the connection closes.
    XCloseDisplay(display);
}

std::string pixel(int x, int y) {
    // One pixel is cropped from the root window and printed in ImageMagick's txt format with 8
    // bits per channel.
    std::string out = capture({"import", "-window", "root", "-crop",
                               "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    // The first line is a header that itself starts with '#', so the search begins after the first
    // newline.
    auto hash = out.find('#', out.find('\n'));
    // Seven characters give "#rrggbb". Without a match, the whole output is returned.
    std::string colour = hash == std::string::npos ? out : out.substr(hash, 7);
    for (char& c : colour)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return colour;
}

void screenshot(const std::string& file) {
    capture({"import", "-window", "root", file});
}

} // namespace gtk_test
