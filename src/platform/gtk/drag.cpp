// Files dragged from other programs onto a web view, turned into window events with paths.
//
// These handlers run before WebKit's own (which are the class handlers) and stop the emission for
// drags they take, so the page sees no HTML drag for them. Drags from inside the application, and
// drags that offer no file list, are left to WebKit.
#include "platform/gtk/backend.hpp"

namespace platform::gtk {

namespace {

GdkAtom uri_list() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_files(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context))
        return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list())
            return true;
    return false;
}

std::vector<std::string> paths_of(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) {
        // Entries that are no local file (http links, for instance) are not paths.
        if (char* path = g_filename_from_uri(*u, nullptr, nullptr))
            paths.push_back(take_text(path));
    }
    g_strfreev(uris);
    return paths;
}

void reset(DragState& drag) {
    if (drag.leave_check)
        g_source_remove(drag.leave_check);
    drag = DragState{};
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->drag.active) {
        if (!offers_files(context))
            return FALSE;
        w->drag.active = true;
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (w->drag.leave_check) {
        // The leave that came before this motion was not a real one.
        g_source_remove(std::exchange(w->drag.leave_check, 0));
    }
    if (w->drag.entered_sent)
        w->backend->deliver_window_event(*w, WindowEvent{WindowEvent::Kind::drag_moved, {}});
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
}

gboolean confirm_leave(gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->drag.leave_check = 0;
    if (w->drag.dropping)
        return G_SOURCE_REMOVE;
    bool entered = w->drag.entered_sent;
    reset(w->drag);
    if (entered)
        w->backend->deliver_window_event(*w, WindowEvent{WindowEvent::Kind::drag_left, {}});
    return G_SOURCE_REMOVE;
}

// GTK sends drag-leave right before drag-drop too: only an idle turn tells a real leave.
void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->drag.active)
        return;
    if (!w->drag.leave_check)
        w->drag.leave_check = g_idle_add(confirm_leave, w);
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->drag.active)
        return FALSE;
    w->drag.dropping = true;
    if (w->drag.leave_check)
        g_source_remove(std::exchange(w->drag.leave_check, 0));
    gtk_drag_get_data(widget, context, uri_list(), time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->drag.active)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (w->drag.dropping) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        auto paths = paths_of(selection);
        reset(w->drag);
        w->backend->deliver_window_event(*w, WindowEvent{WindowEvent::Kind::drag_dropped, std::move(paths)});
    } else if (!w->drag.entered_sent) {
        w->drag.entered_sent = true;
        w->backend->deliver_window_event(*w,
                                         WindowEvent{WindowEvent::Kind::drag_entered, paths_of(selection)});
    }
}

} // namespace

void connect_drag(WebWindow& w) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_motion), &w);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_leave), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drop), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_data), &w);
}

} // namespace platform::gtk
