// The shell's two windows on the GTK backend, as the set-up hook makes them, without the helper.
// Usage: bench_driver            shows splash and hidden main, prints "loaded <ns>" when the splash
//                                page has finished loading, then idles
//        bench_driver --dump DIR writes the embedded splash page and font into DIR
#include "assets/assets.hpp"
#include "platform/gtk/gtk.hpp"
#include "shell/context.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
    // The dump mode needs exactly two arguments after the program name and returns before any GTK
    // set-up.
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) {
        for (const char* key : {"/splash.html", "/index.html", "/geist.woff2"}) {
            auto bytes = assets::get(key);
            // Each key begins with '/', so appending it to DIR gives a path inside DIR named after
            // the asset.
            std::ofstream(std::string(argv[2]) + key, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<std::streamsize>(bytes->size()));
        }
        return 0;
    }
    platform::Context context = roza_mirok::generated_context();
    // The generated context is kept except for its identifier.
    context.identifier = "example.marrowkin.bench";
    platform::Builder builder;
    // The hook creates the splash and then the main window. The first failure is returned at once,
    // so the main window is never created if the splash fails.
    builder.setup_hook([](platform::App& app) -> platform::Result<> {
        const platform::Color dark{0x13, 0x26, 0x29, 0xff};
        platform::WindowSettings splash;
        splash.label = "splash";
        splash.page = "splash.html";
        splash.title = "Marrowkin";
        splash.inner_size = {560, 340};
        splash.resizable = false;
        splash.decorations = false;
        splash.always_on_top = true;
        splash.centered = true;
        // The same colour is set on both the native window and its web view.
        splash.window_background = splash.webview_background = dark;
        splash.on_page_load = [](platform::Window&, platform::PageLoadEvent event, const url::Url&) {
            // Only the finished event prints a line; every other load event is ignored.
            if (event != platform::PageLoadEvent::finished)
                return;
            // Wall-clock nanoseconds since the epoch, so a separate process can compare this
            // moment with its own clock readings.
            auto now = std::chrono::system_clock::now().time_since_epoch();
            std::printf(
                "loaded %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            // Flushed at once so that a reader on a pipe sees the line while the program keeps
            // idling.
            std::fflush(stdout);
        };
        if (auto r = app.create_window(std::move(splash)); !r)
            return std::unexpected(r.error());
        platform::WindowSettings main;
        main.label = "main";
        main.page = "index.html";
        main.title = "Marrowkin";
        main.inner_size = {1360, 860};
        main.min_inner_size = platform::Size{960, 600};
        // Created along with the splash but left hidden.
        main.visible = false;
        main.centered = true;
        main.window_background = main.webview_background = dark;
        if (auto r = app.create_window(std::move(main)); !r)
            return std::unexpected(r.error());
        return {};
    });
    platform::gtk::Options options;
    // Only the program name is passed on, so the benchmark's own arguments never reach GTK.
    options.argv = {argv[0]};
    options.web_extensions = MIROK_WEB_EXTENSIONS_DIR;
    auto runner = platform::gtk::build(std::move(builder), std::move(context), std::move(options));
    if (!runner) {
        std::fprintf(stderr, "%s\n", runner.error().message.c_str());
        return 1;
    }
    // The event handler does nothing, and whatever run returns becomes the exit status.
    return (*runner)->run([](platform::App&, const platform::RunEvent&) {});
}
