/* The baseline: the least a GTK + WebKitGTK program does to show one page from a custom scheme.
 * Usage: bench_minimal PAGE_FOLDER. Prints "loaded" with CLOCK_REALTIME nanoseconds once the page
 * has finished loading, then idles. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

/* Set once in main before the main loop starts, so every request served reads the same folder. */
static const char* folder;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    /* The request path starts with '/', and g_build_filename joins it under the folder given on
       the command line. */
    char* path = g_build_filename(folder, webkit_uri_scheme_request_get_path(request), NULL);
    gchar* contents = NULL;
    gsize size = 0;
    /* Any failure to read the file, whatever its cause, is reported to WebKit as not found. */
    if (!g_file_get_contents(path, &contents, &size, NULL)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "missing");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    } else {
        /* The stream takes over contents and frees them with g_free once it is done with them. */
        GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)size, g_free);
        /* Only two content types are served: font/woff2 for paths ending in .woff2, text/html for
           everything else. */
        const char* type = g_str_has_suffix(path, ".woff2") ? "font/woff2" : "text/html";
        webkit_uri_scheme_request_finish(request, stream, (gint64)size, type);
        g_object_unref(stream);
    }
    g_free(path);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view, (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        /* Seconds times 10^9 plus nanoseconds, the same "loaded <ns>" line the shell driver
           prints. */
        printf("loaded %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    /* Exits with 2 when no folder is given. */
    if (argc < 2)
        return 2;
    folder = argv[1];
    gtk_init(&argc, &argv);
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "app", serve, NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 560, 340);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    /* Closing the window ends gtk_main, so main returns 0. */
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/splash.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
