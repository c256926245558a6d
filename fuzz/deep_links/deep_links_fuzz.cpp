// Parses arbitrary links and checks the route each becomes against the link rules, worked out here
// from the link's host, path and fragment, and the page event that carries the route: both of its
// JSON texts must read back as the route. The first byte picks a start the rest is appended to,
// so that the routes' own hosts are reached at once.
#include "shell/deep_links.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Aborting makes the fuzzer record the input as a crash.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Accepts ASCII letters, digits and the characters in extra; an empty text passes.
bool all_in(std::string_view text, std::string_view extra) {
    for (char c : text) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// Works out the expected route from the rules independently of deep_link_route, so any
// disagreement fails the run.
std::optional<std::string> route_by_the_rules(const url::Url& link) {
    if (!link.host())
        return std::nullopt;
    const std::string host = *link.host();
    std::string path = link.path();
    // Every leading slash is removed and a path of slashes alone becomes empty: "//abc" becomes
    // "abc".
    path.erase(0,
               path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    if (host == "open") {
        const std::string fragment = link.fragment().value_or("");
        // For the open host: a path of 1 to 200 allowed characters and a fragment of at most 1000
        // allowed characters, which may be empty.
        if (path.empty() || path.size() > 200 || !all_in(path, "%._-") || fragment.size() > 1000 ||
            !all_in(fragment, "%-_.~=&?:/+"))
            return std::nullopt;
        // A link with no fragment still gets the '#': "open/abc#".
        return "open/" + path + "#" + fragment;
    }
    if (host == "reset" || host == "invite") {
        // The reset and invite hosts need a path of 1 to 100 letters, digits, '_' or '-', and take
        // no fragment.
        if (path.empty() || path.size() > 100 || !all_in(path, "_-"))
            return std::nullopt;
        return host + "/" + path;
    }
    return std::nullopt;
}

void check_event(const std::string& route) {
    const std::string script = roza_mirok::link_event_script(route);
    const std::string head = "window.mirokLink = ";
    const std::string middle = "; window.dispatchEvent(new CustomEvent('mirok-link', { detail: ";
    const std::string tail = " }))";
    // Finds the first occurrence of the middle text, so the first JSON text must not contain it.
    const std::size_t at = script.find(middle);
    if (!script.starts_with(head) || at == std::string::npos || !script.ends_with(tail))
        fail("not a link event: " + script);
    for (const std::string& json :
         {script.substr(head.size(), at - head.size()),
          script.substr(at + middle.size(), script.size() - at - middle.size() - tail.size())}) {
        // Parsed without exceptions: malformed JSON comes back as a discarded value instead of
        // throwing.
        const auto value = nlohmann::json::parse(json, nullptr, false);
        if (value.is_discarded() || !value.is_string() || value.get<std::string>() != route)
            fail("the event's JSON does not read back as the route: " + json);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input is skipped because the first byte is needed to choose a start.
    if (size == 0)
        return 0;
    static const std::string_view starts[] = {
        "",           "marrowkin://open/",  "zadaridad://reset/", "marrowkin://invite/", "marrowkin://",
        "zadaridad:", "marrowkin://open/x#"};
    // The first byte modulo 7 chooses the start: a byte of 8 picks index 1. The remaining bytes
    // are appended to it.
    const std::string text = std::string(starts[data[0] % std::size(starts)]) +
                             std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto link = url::parse(text);
    if (!link)
        return 0;
    const auto route = roza_mirok::deep_link_route(*link);
    const auto expected = route_by_the_rules(*link);
    // The optionals are compared directly, so both routes being absent also counts as agreement.
    if (route != expected)
        fail("link " + link->href() + " gives the route " + route.value_or("(none)") + " instead of " +
             expected.value_or("(none)"));
    if (route) {
        // The longest route the rules allow: "open/" (5) + a 200-byte path + "#" (1) + a 1000-byte
        // fragment = 1206 bytes.
        if (route->size() > 1206)
            fail("a route longer than 1206 bytes");
        check_event(*route);
    }
    if (link->fragment())
        (void)roza_mirok::fragment_has_bad_char(*link->fragment());
    return 0;
}
