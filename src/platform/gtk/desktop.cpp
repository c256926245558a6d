// What the application asks of the desktop: a folder picker, the default browser, the file manager.
#include "platform/gtk/backend.hpp"

namespace platform::gtk {

namespace {

struct Picker {
    Ref<GtkFileChooserNative> dialog;
    FolderPicked on_picked;
};

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Picker> picker(static_cast<Picker*>(data));
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)))
            folder = take_text(path);
    }
    gtk_native_dialog_destroy(dialog);
    // The answer is delivered on a thread of its own, as a dialog service does.
    std::thread([on_picked = std::move(picker->on_picked), folder = std::move(folder)] {
        on_picked(folder);
    }).detach();
}

Result<> launch_default(const std::string& uri) {
    GError* raw = nullptr;
    // GIO spawns the handler with its own child watch, so it is reaped and never waited for here.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
        ErrorPtr error(raw);
        return fail("could not open " + uri + ": " + (error ? error->message : "unknown error"));
    }
    return {};
}

struct Reveal {
    std::string parent_uri;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    ErrorPtr error(raw);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    // No file manager answers on the bus: show the folder's parent with whatever opens folders.
    (void)launch_default(reveal->parent_uri);
}

} // namespace

Result<> GtkBackend::pick_folder_impl(std::string title, FolderPicked on_picked) {
    auto* picker =
        new Picker{Ref<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
                       title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel")),
                   std::move(on_picked)};
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker->dialog.get()), FALSE);
    if (WebWindow* parent = dialog_parent())
        gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(picker->dialog.get()), parent->window);
    g_signal_connect(picker->dialog.get(), "response", G_CALLBACK(on_picker_response), picker);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker->dialog.get()));
    return {};
}

Result<> GtkBackend::open_url_impl(const std::string& address) {
    return launch_default(address);
}

// The D-Bus reply comes back on the main thread's context, the one with a loop running.
Result<> GtkBackend::reveal_impl(const std::filesystem::path& folder) {
    std::filesystem::path absolute = folder.is_absolute() ? folder : std::filesystem::absolute(folder);
    Ref<GFile> file = Ref<GFile>::adopt(g_file_new_for_path(absolute.c_str()));
    std::string uri = take_text(g_file_get_uri(file.get()));
    Ref<GFile> parent_file = Ref<GFile>::adopt(g_file_get_parent(file.get()));
    std::string parent_uri = parent_file ? take_text(g_file_get_uri(parent_file.get())) : uri;

    GDBusConnection* bus = m_app ? g_application_get_dbus_connection(G_APPLICATION(m_app.get())) : nullptr;
    if (!bus)
        return launch_default(parent_uri);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items,
                           new Reveal{parent_uri});
    return {};
}

} // namespace platform::gtk
