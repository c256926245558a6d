#include "update/privileged.hpp"

#include "platform/system.hpp"
#include "updater/minisign.hpp"
#include "updater/settings.hpp"
#include "updater/version.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace roza_mirok::update {

namespace {

// Bounds on what the install mode reads before it has verified anything.
constexpr std::size_t version_limit = 256;
constexpr std::size_t signature_limit = 64 * 1024;
// The same bound as the download's: a package the client would take in, the install mode reads.
constexpr std::size_t package_limit = updater::Settings{}.package_limit;
constexpr std::size_t header_limit = 64;

std::optional<std::size_t> read_length(std::string_view& line) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data())
        return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    return value;
}

std::expected<void, std::string> install(const InstallModeSetup& setup, int input) {
    auto bytes =
        platform::system::read_all(input, header_limit + version_limit + signature_limit + package_limit);
    if (!bytes)
        return std::unexpected("could not read the update: " + bytes.error().message);
    auto request = decode_install_request(*bytes);
    if (!request)
        return std::unexpected(request.error());

    // An older signed release is no update: nobody may use this step to go back to it.
    auto running = updater::parse_version(setup.running_version);
    auto offered = updater::parse_version(request->version);
    if (!running || !offered)
        return std::unexpected("the update's version " + std::string(request->version) + " does not read");
    if (updater::compare(*offered, *running) <= 0)
        return std::unexpected("the update " + std::string(request->version) + " is not newer than " +
                               setup.running_version);
    if (auto verified =
            updater::verify_package(request->package, request->signature, setup.pubkey, request->version);
        !verified)
        return verified;
    // The version check above is worth only what binds the version to the package: a signature that
    // names none could be an older release's, offered under a newer version.
    if (auto signature = updater::decode_signature(request->signature);
        !signature || !updater::signed_version(signature->trusted_comment))
        return std::unexpected("the update's signature does not name its version " +
                               std::string(request->version));

    if (!setup.tree)
        return std::unexpected(setup.tree.error());
    return replace_tree(request->package, request->version, *setup.tree, setup.layout);
}

} // namespace

std::string encode_install_request(const InstallRequest& request) {
    std::string out = std::to_string(request.version.size()) + " " +
                      std::to_string(request.signature.size()) + " " +
                      std::to_string(request.package.size()) + "\n";
    out.reserve(out.size() + request.version.size() + request.signature.size() + request.package.size());
    out += request.version;
    out += request.signature;
    out.append(reinterpret_cast<const char*>(request.package.data()), request.package.size());
    return out;
}

std::expected<InstallRequest, std::string> decode_install_request(std::string_view bytes) {
    const auto malformed = std::unexpected(std::string("the update handed to the install is malformed"));
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos || newline > header_limit)
        return malformed;
    std::string_view line = bytes.substr(0, newline);
    auto version = read_length(line);
    auto signature = read_length(line);
    auto package = read_length(line);
    if (!version || !signature || !package || !line.empty() || *version > version_limit ||
        *signature > signature_limit || *package > package_limit)
        return malformed;
    std::string_view rest = bytes.substr(newline + 1);
    if (rest.size() != *version + *signature + *package)
        return malformed;
    InstallRequest out;
    out.version = rest.substr(0, *version);
    out.signature = rest.substr(*version, *signature);
    const std::string_view package_bytes = rest.substr(*version + *signature);
    out.package = {reinterpret_cast<const std::uint8_t*>(package_bytes.data()), package_bytes.size()};
    return out;
}

int run_install_mode(const InstallModeSetup& setup, int input) {
    // Modes are those of the package, whatever mask the step was started with.
    umask(022);
    // A write past a file-size limit fails like any other, and the install cleans up after it, instead
    // of ending the step with what it made left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    auto installed = install(setup, input);
    if (installed)
        return 0;
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    std::fflush(stderr);
    return 1;
}

} // namespace roza_mirok::update
