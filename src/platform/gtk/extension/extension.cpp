// The GTK backend's web-process extension, loaded by WebKit into every web process of the
// application. It gives pages nothing: it only stops the requests of navigations the backend let
// through to learn their frame, says whose they were, and says when the main frame's document has
// been parsed. See messages.hpp for what passes between the two processes.
//
// A navigation's frame is known here, where the backend could not know it, from the page's
// address: WebKit sets it to the main frame's new address when the main frame starts a load, and
// to the redirect's source while that load is redirected. A frame's load leaves it alone.
#include "platform/gtk/extension/messages.hpp"

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

namespace {

using namespace platform::gtk::extension;

// More than a page has under way at once; an expectation whose request never came (the page
// replaced the navigation first) must not stay for ever.
constexpr std::size_t most_expected = 64;

struct PageState {
    std::deque<std::string> expected;
};

std::string_view without_fragment(const char* uri) {
    std::string_view text = uri ? uri : "";
    return text.substr(0, text.find('#'));
}

PageState& state_of(WebKitWebPage* page) {
    return *static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "mirok-page-state"));
}

void send_to_view(WebKitWebPage* page, const char* name, GVariant* parameters) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr, nullptr,
                                         nullptr);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer) {
    auto& expected = state_of(page).expected;
    const char* uri = webkit_uri_request_get_uri(request);
    auto it = std::ranges::find(expected, without_fragment(uri));
    if (it == expected.end())
        return FALSE;
    expected.erase(it);
    const std::string_view page_uri = without_fragment(webkit_web_page_get_uri(page));
    const bool page_itself =
        page_uri == without_fragment(uri) ||
        (redirected && page_uri == without_fragment(webkit_uri_response_get_uri(redirected)));
    send_to_view(page, navigation_stopped, g_variant_new("(sb)", uri, page_itself));
    // Cancelling the request outright would make WebKit show an empty document in the main frame;
    // an address that fails in the application's own process leaves the page where it was.
    webkit_uri_request_set_uri(request, stopped_address);
    return FALSE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != expect_navigation)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
        return TRUE;
    auto& expected = state_of(page).expected;
    expected.emplace_back(without_fragment(g_variant_get_string(parameters, nullptr)));
    if (expected.size() > most_expected)
        expected.pop_front();
    return TRUE;
}

void on_document_loaded(WebKitWebPage* page, gpointer) {
    send_to_view(page, document_parsed, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_object_set_data_full(G_OBJECT(page), "mirok-page-state", new PageState,
                           [](gpointer state) { delete static_cast<PageState*>(state); });
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
    g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
    send_to_view(page, page_guarded, nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
