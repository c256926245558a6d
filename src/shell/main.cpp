// The program's entry point: the shell on the GTK platform.
#include "platform/gtk/gtk.hpp"
#include "shell/context.hpp"
#include "shell/start.hpp"

int main() {
    return roza_mirok::run_app(
        [](platform::Builder builder, platform::Context context) {
            return platform::gtk::build(std::move(builder), std::move(context));
        },
        roza_mirok::generated_context);
}
