// Test support for the update client, beside the common one: child processes, a loopback HTTPS
// server and key pairs and signatures made by the minisign tool.
#pragma once

#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"
#include "updater/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

using mirok_test::read_file;
using mirok_test::run;
using mirok_test::TempFolder;
using mirok_test::write_file;

std::string base64(std::string_view bytes);

// The HTTPS server of tests/updater/support/https_server.py on 127.0.0.1 with a fresh self-signed
// certificate; stopped and reaped on destruction.
class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(std::string_view path) const;
    const fs::path& ca_file() const { return m_ca; }
    const fs::path& dir() const { return m_dir.path(); }

    // Replaces all routes (see the script for the format).
    void set_routes(const nlohmann::json& routes);
    // The requests received so far, oldest first.
    std::vector<nlohmann::json> requests() const;
    void clear_requests();

  private:
    TempFolder m_dir;
    fs::path m_ca;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A key pair made by `minisign -G -W` in its own folder.
class MinisignKey {
  public:
    MinisignKey();
    // base64 of the public-key file: the form the configuration keeps.
    std::string pubkey_text() const;
    // Signs the file with minisign; the base64 of the signature file, as a manifest carries it.
    enum class Kind { prehashed, legacy };
    std::string sign(const fs::path& file, const std::string& trusted_comment,
                     Kind kind = Kind::prehashed) const;

  private:
    TempFolder m_dir;
};

// Settings for a test: the given endpoints, a CA file, target linux, arch x86_64, kind app; the stall limit
// of the program, so that no broken server hangs a test.
updater::Settings test_settings(std::vector<std::string> endpoints, const fs::path& ca_file,
                                std::string pubkey = {});

} // namespace updater_test
