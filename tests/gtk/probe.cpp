// A small application on the GTK backend that the life-cycle tests run as a child process.
//
// Usage: gtk_probe run APP_ID [URL...]   one hidden window showing a page; prints "ready",
//                                         "urls <href>...", "loaded <href>" and "exit" as they
//                                         happen, then the status run() returned ("status <n>")
//        gtk_probe shown APP_ID [URL...] as run, with a second window "Probe Shown" on screen
//                                         beside the hidden one; prints "mapped" once the
//                                         backend has handled that window's first map
#include "support.hpp"

#include "platform/gtk/gtk.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The backend asks for the focus when a window is first mapped; a handler connected after its own
// runs after it, and a round trip to the X server makes sure the request has reached the window
// manager, so that a test acts on the window only once the application is done with it.
void say_when_first_mapped(const std::string& title) {
    for (GList* l = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default())); l;
         l = l->next) {
        if (title != gtk_window_get_title(GTK_WINDOW(l->data)))
            continue;
        g_signal_connect(l->data, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                             g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                                  nullptr, GINT_TO_POINTER(1));
                             gdk_display_sync(gtk_widget_get_display(widget));
                             say("mapped");
                             return FALSE;
                         }),
                         GINT_TO_POINTER(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    auto context =
        gtk_test::test_context({{"/index.html", "<!doctype html><html><body>probe</body></html>"}}, argv[2]);
    std::vector<std::string> args{argv[0]};
    for (int i = 3; i < argc; ++i)
        args.emplace_back(argv[i]);

    platform::Builder builder;
    if (mode == "run" || mode == "shown") {
        builder.setup_hook([mode](platform::App& app) -> platform::Result<> {
            if (mode == "shown") {
                platform::WindowSettings shown;
                shown.label = "shown";
                shown.page = "index.html";
                shown.title = "Probe Shown";
                if (auto r = app.create_window(std::move(shown)); !r)
                    return std::unexpected(r.error());
            }
            platform::WindowSettings s;
            s.label = "w";
            s.page = "index.html";
            s.title = "Probe";
            s.visible = false;
            s.on_page_load = [](platform::Window&, platform::PageLoadEvent event, const url::Url& page) {
                if (event == platform::PageLoadEvent::finished)
                    say("loaded " + page.href());
            };
            if (auto r = app.create_window(std::move(s)); !r)
                return std::unexpected(r.error());
            return {};
        });
    } else {
        return 2;
    }

    auto runner = platform::gtk::build(std::move(builder), std::move(context),
                                       platform::gtk::Options{args, MIROK_WEB_EXTENSIONS_DIR});
    if (!runner) {
        std::fprintf(stderr, "%s\n", runner.error().message.c_str());
        return 3;
    }
    int status = (*runner)->run([mode](platform::App&, const platform::RunEvent& event) {
        switch (event.kind) {
        case platform::RunEvent::Kind::ready:
            if (mode == "shown")
                say_when_first_mapped("Probe Shown");
            say("ready");
            break;
        case platform::RunEvent::Kind::exit:
            say("exit");
            break;
        case platform::RunEvent::Kind::urls_opened: {
            std::string line = "urls";
            for (auto& u : event.urls)
                line += " " + u.href();
            say(line);
            break;
        }
        case platform::RunEvent::Kind::other:
            break;
        }
    });
    say("status " + std::to_string(status));
    return status;
}
