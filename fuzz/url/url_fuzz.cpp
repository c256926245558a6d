// Parses arbitrary bytes, alone and against a few bases, and checks that every success serialises
// to an address that parses back to the same address, with the same origin.
#include "url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_round_trip(const url::Url& u) {
    const std::string href = u.href();
    const auto again = url::parse(href);
    if (!again) {
        std::fprintf(stderr, "href %s does not parse: %s\n", href.c_str(), again.error().message.c_str());
        std::abort();
    }
    if (again->href() != href || again->origin() != u.origin()) {
        std::fprintf(stderr, "href %s re-parses as %s\n", href.c_str(), again->href().c_str());
        std::abort();
    }
    // Exercise the remaining readers too; the sanitizers watch them.
    (void)u.path_segments();
    if (u.query())
        (void)url::form_decode(*u.query());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const url::Url bases[] = {
        *url::parse("http://user:pass@example.org:81/a/b/c?q#f"),
        *url::parse("file:///C:/dir/file"),
        *url::parse("sc://host/p1/p2"),
        *url::parse("sc:opaque"),
        *url::parse("file://server/share/x"),
    };
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto u = url::parse(input))
        check_round_trip(*u);
    const url::Url& base = bases[size % std::size(bases)];
    if (auto u = url::parse(input, &base))
        check_round_trip(*u);
    (void)url::form_decode(input);
    return 0;
}
