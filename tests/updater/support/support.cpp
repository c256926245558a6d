/*
 * Provides helpers the updater tests share: base64 encoding, an HTTPS server run as a child
 * python3 process with a throwaway certificate, a minisign key pair made with the minisign
 * command, and a Settings builder. The server is steered through files in its directory.
 * set_routes writes routes.json, and requests() reads requests.jsonl.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace updater_test {

std::string base64(std::string_view bytes) {
    // sodium_init must succeed before any libsodium call, so failure aborts. The encoded length
    // counts a terminating NUL, which the resize below drops.
    if (sodium_init() < 0)
        std::abort();
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

HttpsServer::HttpsServer() {
    m_ca = dir() / "cert.pem";
    auto key = dir() / "key.pem";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key.string(), "-out", m_ca.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = mirok_test::start_program({"python3", MIROK_UPDATER_TEST_SUPPORT "/https_server.py",
                                       m_ca.string(), key.string(), dir().string()},
                                      {.out = fds[1]});
    // The parent's copy of the write end is closed so that read() sees end-of-file if the child
    // exits before writing. An empty line then parses as 0 and is refused below.
    close(fds[1]);
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    m_port = std::atoi(line.c_str());
    if (m_port <= 0)
        throw std::runtime_error("the test server did not announce its port");
}

// Sends SIGTERM, then reaps the child and retries the wait when a signal interrupts it.
HttpsServer::~HttpsServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void HttpsServer::set_routes(const nlohmann::json& routes) {
    // Written whole under another name and renamed, so that the server never reads half a file.
    write_file(dir() / "routes.json.tmp", routes.dump());
    fs::rename(dir() / "routes.json.tmp", dir() / "routes.json");
}

// The log is read whole, one JSON object per line. A malformed line makes parse throw.
std::vector<nlohmann::json> HttpsServer::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir() / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

void HttpsServer::clear_requests() {
    std::error_code ec;
    // The error code is ignored, so clearing a log that does not exist is not an error.
    fs::remove(dir() / "requests.jsonl", ec);
}

MinisignKey::MinisignKey() {
    // -W makes a key without a password, and -f overwrites an existing pair.
    run({"minisign", "-G", "-W", "-f", "-p", (m_dir.path() / "key.pub").string(), "-s",
         (m_dir.path() / "key.sec").string()});
}

std::string MinisignKey::pubkey_text() const {
    return base64(read_file(m_dir.path() / "key.pub"));
}

// Every call writes the same out.minisig, so only the latest signature is on disk. The whole
// signature file is returned as base64, and -l asks for a legacy signature.
std::string MinisignKey::sign(const fs::path& file, const std::string& trusted_comment, Kind kind) const {
    auto sig = m_dir.path() / "out.minisig";
    std::vector<std::string> argv = {"minisign", "-S",           "-s", (m_dir.path() / "key.sec").string(),
                                     "-m",       file.string(),  "-x", sig.string(),
                                     "-t",       trusted_comment};
    if (kind == Kind::legacy)
        argv.push_back("-l");
    run(argv);
    return base64(read_file(sig));
}

// The fixed version 0.1.4 and linux, x86_64 and app give the current version and the target, arch
// and bundle type for the tests.
updater::Settings test_settings(std::vector<std::string> endpoints, const fs::path& ca_file,
                                std::string pubkey) {
    updater::Settings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = std::move(pubkey);
    s.current_version = "0.1.4";
    s.target = "linux";
    s.arch = "x86_64";
    s.bundle_type = "app";
    s.ca_file = ca_file.string();
    return s;
}

} // namespace updater_test
