/*
 * Reaches past the platform layer into the GTK and WebKit objects of a running test application.
 * Each entry point posts its GTK work to the application's main loop with app.post and blocks the
 * calling test thread on a std::future. Only the final wait of each entry point is bounded by
 * mirok_test::hang_guard. On the main thread the window's web view is found by title. From there,
 * either a handler is connected to its web-process-terminated signal before the web processes
 * found in /proc are killed, or a JavaScript evaluation is started whose callback fulfils the
 * promise. A failure at any step, including a promise given up unset, ends as false or nullopt.
 */
#include "page_process.hpp"
#include "support/eventually.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <unistd.h>
#include <vector>

namespace gtk_test {

namespace {

// Walks the widget tree depth first through gtk_container_forall. Each web view met overwrites
// *found, so the last one in walk order wins.
void find_view(GtkWidget* widget, gpointer found) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        *static_cast<WebKitWebView**>(found) = WEBKIT_WEB_VIEW(widget);
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), find_view, found);
}

// Both callers run this inside app.post, on the GTK main thread. Windows without a title are
// skipped, and the loop stops at the first titled match that holds a view.
WebKitWebView* view_of_window(const std::string& title) {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !view; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t)
            find_view(GTK_WIDGET(l->data), &view);
    }
    // Frees only the list: gtk_window_list_toplevels does not reference the windows.
    g_list_free(windows);
    return view;
}

// WebKit's web processes are children of this one, named after their program.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    // Only the all-digit entries of /proc are processes.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends between listing and reading gives empty text, which the parenthesis
        // check below skips.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command is the text between the first '(' and the last ')', because a command may
        // itself hold ')'. For "812 (WebKitWebProces) S 700 …" it gives command "WebKitWebProces",
        // state 'S' and parent 700.
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string command = text.substr(open + 1, close - open - 1);
        int parent = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2)
            continue;
        // Only direct children count. The kernel cuts a command to 15 characters, hence the
        // shortened name.
        if (parent == getpid() && command.starts_with("WebKitWebProces"))
            found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// Owned by the signal connection, which ends with the view if the process never ends.
struct Heard {
    // Set once, by on_terminated.
    std::promise<void> promise;
    // Kept so on_terminated can disconnect itself; the disconnect drops the closure, whose destroy
    // notify deletes this Heard.
    gulong handler = 0;
};

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* heard = static_cast<Heard*>(data);
    // Must come before the disconnect, which deletes heard.
    heard->promise.set_value();
    g_signal_handler_disconnect(view, heard->handler);
}

} // namespace

bool kill_page_process(const platform::App& app, const std::string& title) {
    // Owned by the signal connection once connected; otherwise deleted by the posted task, or
    // below when the post fails.
    auto* heard = new Heard;
    auto ended = heard->promise.get_future();
    // Shared so the posted task holds the promise. A task dropped unrun destroys it unset, and
    // connected.get() then throws.
    auto listening = std::make_shared<std::promise<bool>>();
    auto connected = listening->get_future();
    // Connected after the backend's own handler, so that the backend has heard first.
    const bool posted = app.post([heard, title, listening] {
        WebKitWebView* view = view_of_window(title);
        if (view)
            heard->handler = g_signal_connect_data(
                view, "web-process-terminated", G_CALLBACK(on_terminated), heard,
                [](gpointer data, GClosure*) { delete static_cast<Heard*>(data); }, GConnectFlags{});
        else
            delete heard;
        // Set only after connecting, so the kill below cannot happen before the view is listened
        // to.
        listening->set_value(view != nullptr);
    });
    if (!posted) {
        delete heard;
        return false;
    }
    try {
        if (!connected.get())
            return false;
    } catch (const std::future_error&) {
        return false; // the loop ended first
    }
    const auto processes = web_processes();
    // Every web process of this test process is killed, not only the one behind the titled view.
    for (pid_t pid : processes)
        kill(pid, SIGKILL);
    // Only a guard against a hang: the view hears of the end as soon as the process is gone.
    try {
        // A Heard deleted without the signal leaves the promise broken; get() then throws, and
        // this returns false.
        if (processes.empty() || ended.wait_for(mirok_test::hang_guard) != std::future_status::ready)
            return false;
        ended.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

namespace {

// The unique_ptr takes ownership of the promise allocated by evaluate_now, so it is freed on every
// return.
void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::promise<std::optional<std::string>>> answer(
        static_cast<std::promise<std::optional<std::string>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        g_clear_error(&error);
        answer->set_value(std::nullopt);
        return;
    }
    char* text = jsc_value_to_string(value);
    // A null string from JSC becomes "".
    answer->set_value(std::string(text ? text : ""));
    g_free(text);
    g_object_unref(value);
}

} // namespace

std::optional<std::string> evaluate_now(const platform::App& app, const std::string& title,
                                        const std::string& expression) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto value = answer->get_future();
    if (!app.post([answer, title, expression] {
            WebKitWebView* view = view_of_window(title);
            if (!view) {
                answer->set_value(std::nullopt);
                return;
            }
            // Moving out leaves the shared promise without state; from here only on_evaluated can
            // fulfil the future.
            webkit_web_view_evaluate_javascript(
                view, expression.data(), static_cast<gssize>(expression.size()), nullptr, nullptr, nullptr,
                on_evaluated, new std::promise<std::optional<std::string>>(std::move(*answer)));
        }))
        return std::nullopt;
    try {
        if (value.wait_for(mirok_test::hang_guard) != std::future_status::ready)
            return std::nullopt;
        return value.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

} // namespace gtk_test
