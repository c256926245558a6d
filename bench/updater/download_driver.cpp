// Downloads and verifies one package the way the update check does, then prints its size and the
// process's peak resident memory, so that the two can be compared.
//
// Usage: bench_updater_download URL CA_FILE PUBKEY_BASE64 SIGNATURE_BASE64 VERSION
#include "updater/client.hpp"

#include <cstdio>
#include <sys/resource.h>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URL CA_FILE PUBKEY SIGNATURE VERSION\n", argv[0]);
        return 2;
    }
    updater::Update update;
    update.version = argv[5];
    update.download_url = argv[1];
    update.signature = argv[4];
    update.settings.ca_file = argv[2];
    update.settings.pubkey = argv[3];
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto bytes = updater::download(update);
    if (!bytes) {
        std::fprintf(stderr, "download failed: %s\n", bytes.error().c_str());
        return 1;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    double size_mib = static_cast<double>(bytes->size()) / (1 << 20);
    double peak_mib = static_cast<double>(after.ru_maxrss) / 1024;
    std::printf("package %.1f MiB, peak RSS before %.1f MiB, after %.1f MiB, peak/package %.3f\n", size_mib,
                static_cast<double>(before.ru_maxrss) / 1024, peak_mib, peak_mib / size_mib);
    return 0;
}
