// Runs one step of the update client the way the update check does, then prints its outcome and the
// process's peak resident memory, so that the memory a server can make the client take is seen.
//
// Usage: bench_updater_download check ENDPOINT CA_FILE
//        bench_updater_download download URL CA_FILE PUBKEY_BASE64 SIGNATURE_BASE64 VERSION
#include "updater/client.hpp"

#include <cstdio>
#include <string_view>
#include <sys/resource.h>

namespace {

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

int check(const char* endpoint, const char* ca_file) {
    updater::Settings settings;
    settings.endpoints = {endpoint};
    settings.ca_file = ca_file;
    settings.current_version = "0.1.4";
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.bundle_type = "app";
    const double before = peak_mib();
    auto client = updater::Client::make(settings);
    if (!client) {
        std::fprintf(stderr, "no client: %s\n", client.error().c_str());
        return 1;
    }
    auto found = client->check();
    std::printf("check: %s; peak RSS before %.1f MiB, after %.1f MiB\n",
                found ? (*found ? "an update" : "no update") : found.error().c_str(), before, peak_mib());
    return 0;
}

int download(char** argv) {
    updater::Update update;
    update.download_url = argv[0];
    update.settings.ca_file = argv[1];
    update.settings.pubkey = argv[2];
    update.signature = argv[3];
    update.version = argv[4];
    const double before = peak_mib();
    auto bytes = updater::download(update);
    if (!bytes) {
        std::printf("download: %s; peak RSS before %.1f MiB, after %.1f MiB\n", bytes.error().c_str(), before,
                    peak_mib());
        return 0;
    }
    const double size_mib = static_cast<double>(bytes->size()) / (1 << 20);
    const double after = peak_mib();
    std::printf("download: package %.1f MiB; peak RSS before %.1f MiB, after %.1f MiB, peak/package %.3f\n",
                size_mib, before, after, after / size_mib);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "check" && argc == 4)
        return check(argv[2], argv[3]);
    if (mode == "download" && argc == 7)
        return download(argv + 2);
    std::fprintf(stderr,
                 "usage: %s check ENDPOINT CA_FILE\n"
                 "       %s download URL CA_FILE PUBKEY SIGNATURE VERSION\n",
                 argv[0], argv[0]);
    return 2;
}
