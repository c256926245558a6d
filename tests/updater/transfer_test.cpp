// How the update client's transfers end against a real HTTPS server on 127.0.0.1: a server that stops
// sending cannot hold a check or a download for longer than the stall limit, a slow server that keeps
// sending is never cut off, a manifest or package larger than its limit is refused, and the CA bundle
// named by CURL_CA_BUNDLE is trusted.
#include "support.hpp"
#include "support/temp_folder.hpp"
#include "updater/client.hpp"
#include "updater/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace updater_test;
using namespace std::chrono_literals;
using mirok_test::ScopedEnv;
using nlohmann::json;

class Transfer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_THROW({
            m_server = std::make_unique<HttpsServer>();
            m_key = std::make_unique<MinisignKey>();
        });
        m_package = std::string(200'000, 'p');
        write_file(package_path(), m_package);
        m_signature = m_key->sign(package_path(), "timestamp:1\tfile:p.tar.gz\tversion:0.2.0");
    }

    fs::path package_path() const { return m_server->dir() / "p.tar.gz"; }

    json manifest() const {
        return {{"version", "0.2.0"},
                {"pub_date", "2024-05-01T12:00:00Z"},
                {"platforms",
                 {{"linux-x86_64-app", {{"url", m_server->url("/p.tar.gz")}, {"signature", m_signature}}}}}};
    }

    updater::Settings settings(std::chrono::milliseconds stall_limit) const {
        auto s = test_settings({m_server->url("/latest.json")}, m_server->ca_file(), m_key->pubkey_text());
        s.stall_limit = stall_limit;
        return s;
    }

    // The whole road of an update: the check, then the download of what it found. Gives the first
    // failure's text, or the downloaded bytes.
    std::expected<std::string, std::string> check_and_download(const updater::Settings& s) const {
        auto client = updater::Client::make(s);
        if (!client)
            return std::unexpected("make: " + client.error());
        auto found = client->check();
        if (!found)
            return std::unexpected("check: " + found.error());
        if (!*found)
            return std::unexpected(std::string("check: no update"));
        auto bytes = updater::download(**found);
        if (!bytes)
            return std::unexpected("download: " + bytes.error());
        return std::string(bytes->begin(), bytes->end());
    }

    std::unique_ptr<HttpsServer> m_server;
    std::unique_ptr<MinisignKey> m_key;
    std::string m_package;
    std::string m_signature;
};

TEST_F(Transfer, ServerThatStopsSendingFailsTheStepItStalls) {
    const auto stall_limit = 400ms;
    const std::string gave_up = "the server sent nothing for 400 ms; the transfer was given up";
    struct Case {
        const char* name;
        json manifest_route; // with a status, it carries the good manifest
        json package_route;
        std::string error;
    };
    const json good_package = {{"status", 200}, {"body_file", package_path().string()}};
    const std::vector<Case> cases = {
        {"manifest: silent after the request", {{"stall", "silent"}}, good_package, "check: " + gave_up},
        {"manifest: headers and part of the body",
         {{"status", 200}, {"stall", 20}},
         good_package,
         "check: " + gave_up},
        {"package: silent after the request",
         {{"status", 200}},
         {{"stall", "silent"}},
         "download: " + gave_up},
        {"package: headers and part of the body",
         {{"status", 200}},
         {{"status", 200}, {"body_file", package_path().string()}, {"stall", 70'000}},
         "download: " + gave_up},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.manifest_route.contains("status"))
            c.manifest_route["body"] = manifest().dump();
        m_server->set_routes({{"/latest.json", c.manifest_route}, {"/p.tar.gz", c.package_route}});
        auto result = check_and_download(settings(stall_limit));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(Transfer, SlowServerThatKeepsSendingIsNeverCutOff) {
    // Each piece arrives well within the stall limit, the whole transfer takes longer than it.
    const json slow_manifest = {{"status", 200}, {"body", manifest().dump()}, {"dribble", {5, 250}}};
    const json slow_package = {
        {"status", 200}, {"body_file", package_path().string()}, {"dribble", {5, 250}}};
    m_server->set_routes({{"/latest.json", slow_manifest}, {"/p.tar.gz", slow_package}});
    auto result = check_and_download(settings(1s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result == m_package);
}

TEST_F(Transfer, ManifestOrPackageLargerThanItsLimitIsRefused) {
    const std::string manifest_text = manifest().dump();
    const std::uint64_t manifest_size = manifest_text.size();
    const std::uint64_t package_size = m_package.size();
    const json good_manifest = {{"status", 200}, {"body", manifest_text}};
    const json good_package = {{"status", 200}, {"body_file", package_path().string()}};
    // "stall": 0 sends the headers and then holds the body back: only a client that judges the
    // announced length before it reads the body gets past it without waiting for the stall limit.
    const json announced_manifest = {{"status", 200}, {"body", manifest_text}, {"stall", 0}};
    const json announced_package = {{"status", 200}, {"body_file", package_path().string()}, {"stall", 0}};
    // Without a Content-Length the body ends only when the server closes the connection.
    const json unannounced_manifest = {{"status", 200}, {"body", manifest_text}, {"length", "none"}};
    const json unannounced_package = {
        {"status", 200}, {"body_file", package_path().string()}, {"length", "none"}};
    struct Case {
        const char* name;
        json manifest_route;
        json package_route;
        std::uint64_t manifest_limit;
        std::uint64_t package_limit;
        std::string error; // empty: the package arrives whole
    };
    const std::vector<Case> cases = {
        {"both exactly at their limits", unannounced_manifest, unannounced_package, manifest_size,
         package_size, ""},
        {"manifest announced above its limit", announced_manifest, good_package, manifest_size - 1,
         package_size,
         "check: the release manifest is too large: the server announced " + std::to_string(manifest_size) +
             " bytes, more than the limit of " + std::to_string(manifest_size - 1) + " bytes"},
        {"manifest without a length runs past its limit", unannounced_manifest, good_package,
         manifest_size - 1, package_size,
         "check: the release manifest is too large: more than " + std::to_string(manifest_size - 1) +
             " bytes arrived; the transfer was given up"},
        {"package announced above its limit", good_manifest, announced_package, manifest_size,
         package_size - 1,
         "download: the package is too large: the server announced " + std::to_string(package_size) +
             " bytes, more than the limit of " + std::to_string(package_size - 1) + " bytes"},
        {"package without a length runs past its limit", good_manifest, unannounced_package, manifest_size,
         package_size - 1,
         "download: the package is too large: more than " + std::to_string(package_size - 1) +
             " bytes arrived; the transfer was given up"},
        {"a large answer that is not a success is skipped, not judged",
         {{"status", 404}, {"body", std::string(manifest_size * 2, 'n')}},
         good_package,
         manifest_size,
         package_size,
         "check: Could not fetch a valid release JSON from the remote"},
        {"the length of a redirect is not the package's",
         good_manifest,
         {{"status", 302},
          {"headers", {{"Location", m_server->url("/moved.tar.gz")}}},
          {"body", std::string(package_size * 2, 'r')}},
         manifest_size,
         package_size,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->set_routes({{"/latest.json", c.manifest_route},
                              {"/p.tar.gz", c.package_route},
                              {"/moved.tar.gz", good_package}});
        // A client that waited for a held-back body would fail after this, with another message.
        auto s = settings(10s);
        s.manifest_limit = c.manifest_limit;
        s.package_limit = c.package_limit;
        auto result = check_and_download(s);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(*result == m_package);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(SizeText, WholeUnitsOrBytes) {
    EXPECT_EQ(updater::size_text(64 * 1024), "64 KiB");
    EXPECT_EQ(updater::size_text(std::uint64_t{1} << 30), "1 GiB");
    EXPECT_EQ(updater::size_text(3 << 20), "3 MiB");
    EXPECT_EQ(updater::size_text(1025), "1025 bytes");
    EXPECT_EQ(updater::size_text(0), "0 bytes");
}

TEST_F(Transfer, CaBundleNamedByTheEnvironmentIsTrustedForManifestAndPackage) {
    m_server->set_routes({{"/latest.json", {{"status", 200}, {"body", manifest().dump()}}},
                          {"/p.tar.gz", {{"status", 200}, {"body_file", package_path().string()}}}});
    auto system_store = settings(60s);
    system_store.ca_file.reset();
    const std::string ca = m_server->ca_file().string();
    const std::string missing = (m_server->dir() / "missing.pem").string();
    struct Case {
        std::optional<std::string> bundle; // CURL_CA_BUNDLE, or none
        bool trusted;
        std::string error_part;
    };
    const Case cases[] = {
        {std::nullopt, false, "certificate"}, // the system's store does not know the test server
        {"", false, "certificate"},           // an empty value names no file
        {ca, true, ""},
        {missing, false, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle.value_or("(unset)"));
        ScopedEnv bundle("CURL_CA_BUNDLE", c.bundle);
        m_server->clear_requests();
        auto result = check_and_download(system_store);
        if (c.trusted) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(*result == m_package);
            EXPECT_EQ(m_server->requests().size(), 2u) << "the manifest and the package";
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("check: ")) << result.error();
            EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        }
    }

    // The package request honours it as well: with the bundle gone after the check, the download fails.
    std::optional<updater::Update> found;
    {
        ScopedEnv bundle("CURL_CA_BUNDLE", ca);
        auto checked = updater::Client::make(system_store)->check();
        ASSERT_TRUE(checked && *checked);
        found = std::move(**checked);
    }
    auto untrusted = updater::download(*found);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

    // A CA file in the settings comes first.
    ScopedEnv bundle("CURL_CA_BUNDLE", missing);
    auto own = check_and_download(settings(60s));
    EXPECT_TRUE(own) << own.error();
}

} // namespace
