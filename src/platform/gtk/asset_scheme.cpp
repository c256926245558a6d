// The asset scheme: embedded pages, fonts and texts served to every web view of the context.
#include "platform/gtk/backend.hpp"

#include <vector>

namespace platform::gtk {

namespace {

// Fails the request with a not-found GIO error naming the path; the ErrorPtr frees the error once
// WebKit has taken it.
void finish_missing(WebKitURISchemeRequest* request, const char* path) {
    ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset answers %s", path));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const Context& context = static_cast<GtkBackend*>(data)->context();
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as the root "/".
    if (!path)
        path = "/";
    // A context without a resolver or an asset function, or a path that resolves to no key, ends
    // as not found.
    std::optional<std::string> key = context.resolve_asset ? context.resolve_asset(path) : std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (key && context.asset)
        bytes = context.asset(*key);
    if (!bytes) {
        finish_missing(request, path);
        return;
    }
    // The bytes move into a heap vector that the GBytes owns and deletes when its last reference
    // goes; after the unref below, only the stream holds it.
    auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
    gsize size = owned->size();
    GBytes* raw = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    Ref<GInputStream> stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(raw));
    g_bytes_unref(raw);
    Ref<WebKitURISchemeResponse> response = Ref<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    // The key is set here, since bytes exist only when it was; without a type function the body is
    // sent as octet-stream.
    std::string type = context.mime_type ? std::string(context.mime_type(*key)) : "application/octet-stream";
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_asset_scheme(WebKitWebContext* context, GtkBackend& backend) {
    std::string scheme(asset_scheme);
    // The context keeps a plain pointer to the backend and frees nothing of it, so the backend
    // must outlive every request served.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &backend, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

} // namespace platform::gtk
