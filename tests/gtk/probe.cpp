// A small application on the GTK backend that the life-cycle tests run as a child process.
//
// Usage: gtk_probe run APP_ID [URL...]   one hidden window showing a page; prints "ready",
//                                         "urls <href>...", "loaded <href>" and "exit" as they
//                                         happen, then the status run() returned ("status <n>")
//        gtk_probe shown APP_ID [URL...] as run, with a second window "Probe Shown" on screen
//                                         beside the hidden one
#include "support.hpp"

#include "platform/gtk/gtk.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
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
    int status = (*runner)->run([](platform::App&, const platform::RunEvent& event) {
        switch (event.kind) {
        case platform::RunEvent::Kind::ready:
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
