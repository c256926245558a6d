// Checks a release before it is published, with the program's own update code and the update key that
// this build compiled in: the manifest reads as the update client reads it, names this build's version,
// offers a package for this system under the name of the given file, the package's signature verifies,
// no entry of the package can be written by its group or by other users, and the package unpacks as an
// install would unpack it.
//
// Usage: roza-mirok-verify-release LATEST_JSON PACKAGE
#include "platform/system.hpp"
#include "shell/context.hpp"
#include "update/package.hpp"
#include "updater/client.hpp"
#include "updater/json_reader.hpp"
#include "updater/manifest.hpp"
#include "updater/settings.hpp"
#include "updater/version.hpp"

#include <mirok/config.hpp>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected("cannot read " + path.string());
    return bytes;
}

// A folder of our own that is removed with its contents at the end.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "roza-mirok-verify-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~ScratchFolder() {
        // Unpacked folders may be read-only; the tree removal makes them writable first.
        if (!m_path.empty())
            (void)platform::system::remove_tree(m_path);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

std::expected<std::string, std::string> verify(const fs::path& manifest_file, const fs::path& package_file) {
    auto text = read_whole(manifest_file);
    if (!text)
        return std::unexpected(text.error());
    auto doc = updater::read_json(*text);
    if (!doc)
        return std::unexpected(manifest_file.string() + " is not JSON: " + doc.error());
    auto manifest = updater::read_manifest(*doc);
    if (!manifest)
        return std::unexpected(manifest_file.string() + " is not a release manifest: " + manifest.error());

    const std::string version = updater::to_string(manifest->version);
    if (version != config::version)
        return std::unexpected("the manifest announces " + version + ", but this build is " +
                               std::string(config::version));

    const auto names = platform::system::names();
    const updater::Settings settings = roza_mirok::generated_update_settings(names.os, names.arch);
    auto entry = updater::choose_package(*manifest, updater::platform_keys(settings));
    if (!entry)
        return std::unexpected(entry.error());
    const std::string name = package_file.filename().string();
    if (!entry->url.ends_with("/" + name))
        return std::unexpected("the manifest's package address " + entry->url + " does not name " + name);

    auto bytes = read_whole(package_file);
    if (!bytes)
        return std::unexpected(bytes.error());
    updater::Update update;
    update.version = version;
    update.current_version = settings.current_version;
    update.download_url = entry->url;
    update.signature = entry->signature;
    update.settings = settings;
    const updater::Package package(bytes->begin(), bytes->end());
    if (auto verified = updater::verify(update, package); !verified)
        return std::unexpected(verified.error());

    const auto layout = platform::system::tree_layout(config::package_name);
    if (auto checked = roza_mirok::update::check_release(package, layout, version); !checked)
        return std::unexpected(checked.error());
    ScratchFolder scratch;
    if (scratch.path().empty())
        return std::unexpected(std::string("cannot make a temporary folder"));
    if (auto unpacked = roza_mirok::update::unpack_package(package, scratch.path() / "tree", layout, version);
        !unpacked)
        return std::unexpected(unpacked.error());
    return version + " for " + updater::platform_keys(settings).front() + ": " + name;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LATEST_JSON PACKAGE\n", argv[0]);
        return 2;
    }
    auto verified = verify(argv[1], argv[2]);
    if (!verified) {
        std::fprintf(stderr, "verify-release: %s\n", verified.error().c_str());
        return 1;
    }
    std::printf("verify-release: %s verifies with the update key of this build\n", verified->c_str());
    return 0;
}
