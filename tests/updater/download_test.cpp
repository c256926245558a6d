// Downloads from a real HTTPS server on 127.0.0.1, with packages signed by the minisign tool.
#include "support.hpp"
#include "updater/client.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

namespace {

using namespace updater_test;
using nlohmann::json;

// Fixture whose static pointers hold one HTTPS server, one minisign key, one random package and
// its signature. SetUp builds all four before each test and TearDown deletes them, so every test
// gets a fresh server directory and a fresh key.
class Download : public ::testing::Test {
  protected:
    // Set up per test rather than per suite, so that a tool that fails fails the test instead of skipping it.
    void SetUp() override { ASSERT_NO_THROW(set_up()); }
    // Nulling the pointers after delete means the next test's set_up starts from empty pointers
    // instead of dangling ones.
    void TearDown() override {
        delete s_server;
        delete s_key;
        delete s_package;
        delete s_signature;
        s_server = nullptr;
        s_key = nullptr;
        s_package = s_signature = nullptr;
    }
    // The order matters. The server must exist before package_path(), which lives in its
    // directory, and the package file must be on disk before minisign signs it. The size of 3 MiB
    // plus 17 bytes is large enough that the progress test expects more than one chunk. The signed
    // trusted comment names version 0.2.0, which is the version update_for announces by default.
    static void set_up() {
        s_server = new HttpsServer();
        s_key = new MinisignKey();
        std::string bytes(3 * 1024 * 1024 + 17, '\0');
        randombytes_buf(bytes.data(), bytes.size());
        s_package = new std::string(bytes);
        write_file(package_path(), bytes);
        s_signature =
            new std::string(s_key->sign(package_path(), "timestamp:1\tfile:app.tar.gz\tversion:0.2.0"));
    }

    // The server directory also holds the package, so routes can point at this file through their
    // body_file path.
    static fs::path package_path() { return s_server->dir() / "package.tar.gz"; }

    // Builds an update for a path on the test server, carrying the fixture's signature and
    // settings that trust the server's CA file and the fixture's public key. Passing another
    // version lets a test announce a version the signature was not made for.
    static updater::Update update_for(const std::string& path, const std::string& version = "0.2.0") {
        updater::Update u;
        u.version = version;
        u.current_version = "0.1.4";
        u.download_url = s_server->url(path);
        u.signature = *s_signature;
        u.settings =
            test_settings({s_server->url("/latest.json")}, s_server->ca_file(), s_key->pubkey_text());
        return u;
    }

    static inline HttpsServer* s_server = nullptr;
    static inline MinisignKey* s_key = nullptr;
    static inline std::string* s_package = nullptr;
    static inline std::string* s_signature = nullptr;
};

// Runs the same download twice. The second route is marked "length":"none", and for it the test
// expects the progress callback's total to be nullopt instead of the package size.
TEST_F(Download, FetchesVerifiesAndReportsProgress) {
    for (bool with_length : {true, false}) {
        json route = {{"status", 200}, {"body_file", package_path().string()}};
        if (!with_length)
            route["length"] = "none";
        s_server->set_routes({{"/p.tar.gz", route}});
        std::uint64_t received = 0;
        int chunks = 0;
        int finished = 0;
        std::optional<std::uint64_t> total;
        auto bytes = updater::download(
            update_for("/p.tar.gz"),
            [&](std::size_t chunk, std::optional<std::uint64_t> t) {
                received += chunk;
                ++chunks;
                total = t;
                // Every progress call must come before the finished callback, never after it.
                EXPECT_EQ(finished, 0);
            },
            [&] { ++finished; });
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == *s_package);
        // The summed chunk sizes must equal the package size, so no byte is reported twice or
        // skipped.
        EXPECT_EQ(received, s_package->size());
        EXPECT_GT(chunks, 1);
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(total, with_length ? std::optional<std::uint64_t>(s_package->size()) : std::nullopt);
    }
    // requests() reads the server's request log. Only the first entry is checked, which is the
    // request from the run with a length. Headers are logged as name/value pairs and are collected
    // into a map here.
    auto requests = s_server->requests();
    ASSERT_FALSE(requests.empty());
    std::map<std::string, std::string> headers;
    for (const auto& h : requests[0]["headers"])
        headers[h[0]] = h[1];
    EXPECT_EQ(headers["Accept"], "application/octet-stream");
    EXPECT_EQ(headers["User-Agent"], "mirok-updater/1.0");
}

// Each error status must fail with its code and reason phrase, and must never call the finished
// callback. A 304 counts as a failure, and 599 gets "<unknown status code>". The redirect route
// points at itself, so following it ends at a redirect limit.
TEST_F(Download, FailsOnErrorStatusesWithTheirReasonPhrase) {
    s_server->set_routes({
        {"/500", {{"status", 500}, {"body", "boom"}}},
        {"/404", {{"status", 404}}},
        {"/599", {{"status", 599}, {"body", "?"}}},
        {"/304", {{"status", 304}}},
        {"/redirect-loop", {{"status", 302}, {"headers", {{"Location", "/redirect-loop"}}}}},
    });
    const std::pair<std::string, std::string> cases[] = {
        {"/500", "Download request failed with status: 500 Internal Server Error"},
        {"/404", "Download request failed with status: 404 Not Found"},
        {"/599", "Download request failed with status: 599 <unknown status code>"},
        {"/304", "Download request failed with status: 304 Not Modified"},
    };
    for (const auto& [path, message] : cases) {
        bool finished = false;
        // An empty progress callback is passed, which download must accept.
        auto result = updater::download(update_for(path), {}, [&] { finished = true; });
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), message);
        EXPECT_FALSE(finished);
    }
    auto loop = updater::download(update_for("/redirect-loop"));
    ASSERT_FALSE(loop);
    EXPECT_TRUE(loop.error().starts_with("Number of redirects hit maximum amount")) << loop.error();
}

TEST_F(Download, HandsBackNothingThatDoesNotVerify) {
    std::string tampered = *s_package;
    tampered[12345] ^= 0x40;
    write_file(s_server->dir() / "tampered.tar.gz", tampered);
    s_server->set_routes({
        {"/tampered", {{"status", 200}, {"body_file", (s_server->dir() / "tampered.tar.gz").string()}}},
        {"/short", {{"status", 200}, {"body_file", package_path().string()}, {"truncate", 1000}}},
        {"/good", {{"status", 200}, {"body_file", package_path().string()}}},
    });
    auto tampered_result = updater::download(update_for("/tampered"));
    ASSERT_FALSE(tampered_result);
    EXPECT_EQ(tampered_result.error(), "The signature verification failed");

    auto short_result = updater::download(update_for("/short"));
    ASSERT_FALSE(short_result);
    EXPECT_TRUE(short_result.error().starts_with("Transferred a partial file")) << short_result.error();

    auto other_version = updater::download(update_for("/good", "0.2.1"));
    ASSERT_FALSE(other_version);
    EXPECT_TRUE(other_version.error().starts_with("The update was signed for version 0.2.0 but"))
        << other_version.error();

    auto settings = update_for("/good");
    // Only the scheme changes here, to plain http on port 1, and the test expects the refusal to
    // name the protocol.
    settings.download_url = "http://127.0.0.1:1/p.tar.gz";
    auto plain_http = updater::download(settings);
    ASSERT_FALSE(plain_http);
    EXPECT_TRUE(plain_http.error().starts_with("Unsupported protocol")) << plain_http.error();
}

// Runs end to end: a manifest served at /latest.json is checked, and the linux-x86_64 entry
// matches the target and arch from test_settings. The package is then downloaded and verified
// again as the install step would do. The manifest announces "v0.2.0", so the download only
// verifies if that is read as the 0.2.0 the signature names.
TEST_F(Download, ChecksDownloadsAndVerifiesAgainForTheInstall) {
    json body = {{"version", "v0.2.0"},
                 {"pub_date", "2024-05-01T12:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", s_server->url("/p.tar.gz")}, {"signature", *s_signature}}},
                   {"darwin-aarch64", {{"url", "https://h/mac"}, {"signature", "s"}}}}}};
    s_server->set_routes({{"/latest.json", {{"status", 200}, {"body", body.dump()}}},
                          {"/p.tar.gz", {{"status", 200}, {"body_file", package_path().string()}}}});
    auto client = updater::Client::make(
        test_settings({s_server->url("/latest.json")}, s_server->ca_file(), s_key->pubkey_text()));
    ASSERT_TRUE(client) << client.error();
    auto found = client->check();
    // check() yields an expected holding an optional update, and both layers must be set. The
    // failure message prints "no update" when the check itself succeeded but found nothing.
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
    auto bytes = updater::download(**found);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(updater::verify(**found, *bytes));
    (*bytes)[0] ^= 1;
    EXPECT_EQ(updater::verify(**found, *bytes).error(), "The signature verification failed");
}

} // namespace
