// Feeds arbitrary bytes to the JSON reader and the release-manifest reader, and checks what a valid manifest
// promises: a version that survives a round trip through its normal form.
#include "updater/json_reader.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = updater::read_json(text);
    if (!doc)
        return 0;
    auto manifest = updater::read_manifest(*doc);
    if (!manifest)
        return 0;
    auto normal = updater::to_string(manifest->version);
    auto again = updater::parse_version(normal);
    if (!again || !(*again == manifest->version) || updater::compare(*again, manifest->version) != 0)
        std::abort();
    const std::string keys[] = {"linux-x86_64-app", "linux-x86_64"};
    auto package = updater::choose_package(*manifest, keys);
    if (!manifest->platforms && (!package || package->url.empty()))
        std::abort();
    return 0;
}
