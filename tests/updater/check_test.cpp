// The check against a real HTTPS server on 127.0.0.1.
#include "support.hpp"
#include "updater/client.hpp"
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace updater_test;
using nlohmann::json;

// An address on which nothing listens: a port the kernel handed out and that was closed again at once.
std::string closed_endpoint() {
    // The socket is never checked for failure; sin_port stays zero from the value-initialisation,
    // so the bind below lets the kernel choose any free loopback port.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket is closed without ever listening, so a connection to the port read back above is
    // refused; the status-rule cases use this as the "refused" endpoint, which never reaches the
    // test server.
    close(fd);
    return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/download/latest.json";
}

// A release body with one entry, under the "-app" key for this system; its package address and
// signature are only copied into the result, never fetched or verified by the check.
json manifest(const std::string& version) {
    return {{"version", version},
            {"notes", "notes"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64-app", {{"url", "https://127.0.0.1:1/p.tar.gz"}, {"signature", "c2ln"}}}}}};
}

// Serves the body serialised as text with status 200, the shape every successful manifest route
// below needs.
json ok_route(const json& body) {
    return {{"status", 200}, {"body", body.dump()}};
}

// Each test gets a fresh server. The static pointer lets the static helpers reach it, and TearDown
// clears it before the fixture destroys the server, so no helper can use a dead one.
class Check : public ::testing::Test {
  protected:
    // Set up per test rather than per suite, so that a server that cannot start fails the test instead of
    // skipping it.
    void SetUp() override {
        ASSERT_NO_THROW(m_server = std::make_unique<HttpsServer>());
        s_server = m_server.get();
    }
    void TearDown() override { s_server = nullptr; }

    // A client error is prefixed with "make: " so it cannot be mistaken for a check error.
    // Otherwise the result is an error, an empty optional (no update), or the update found.
    static std::expected<std::optional<updater::Update>, std::string>
    check(std::vector<std::string> endpoints) {
        auto client = updater::Client::make(test_settings(std::move(endpoints), s_server->ca_file()));
        if (!client)
            return std::unexpected("make: " + client.error());
        return client->check();
    }
    // The paths come back in arrival order, so they can be compared with a case's asked list as a
    // sequence.
    static std::vector<std::string> requested_paths() {
        std::vector<std::string> out;
        for (const auto& r : s_server->requests())
            out.push_back(r["path"]);
        return out;
    }

    std::unique_ptr<HttpsServer> m_server;
    static inline HttpsServer* s_server = nullptr;
};

TEST_F(Check, SendsOnlyTheManifestRequestWithPlaceholdersFilled) {
    // The route key includes the query, so this test passes only if all four placeholders are
    // filled, both the percent-encoded and the literal ones. Status 204 means no update, not an
    // error.
    s_server->set_routes({{"/linux/x86_64/latest.json?v=0.1.4&k=app", {{"status", 204}}}});
    auto result = check(
        {s_server->url("/%7B%7Btarget%7D%7D/{{arch}}/latest.json?v={{current_version}}&k={{bundle_type}}")});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    auto requests = s_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    std::map<std::string, std::string> headers;
    for (const auto& h : requests[0]["headers"])
        headers[h[0]] = h[1];
    EXPECT_EQ(headers["Accept"], "application/json");
    EXPECT_EQ(headers["User-Agent"], "mirok-updater/1.0");
    // Host is dropped before counting, so the size check proves that Accept and User-Agent are the
    // only other headers sent.
    headers.erase("Host");
    EXPECT_EQ(headers.size(), 2u) << requests[0]["headers"].dump();
}

TEST_F(Check, FollowsTheStatusRulesAcrossEndpoints) {
    s_server->set_routes({
        {"/204", {{"status", 204}}},
        {"/404", {{"status", 404}, {"body", "missing"}}},
        {"/500", {{"status", 500}, {"body", "oops"}}},
        {"/notjson", {{"status", 200}, {"body", "<html>"}}},
        {"/empty", {{"status", 200}, {"body", ""}}},
        {"/noversion", ok_route({{"url", "https://h/p"}, {"signature", "s"}})},
        {"/good", ok_route(manifest("0.2.0"))},
        {"/same", ok_route(manifest("0.1.4"))},
        {"/truncated", {{"status", 200}, {"body", manifest("0.2.0").dump()}, {"truncate", 10}}},
        {"/created", {{"status", 201}, {"body", manifest("0.3.0").dump()}}},
    });
    // One closed port serves every case; it is never reopened during the test.
    const std::string refused = closed_endpoint();
    const std::string none = "<none>";
    const std::string fetch = "Could not fetch a valid release JSON from the remote";
    struct Case {
        std::vector<std::string> endpoints; // paths, or "refused"
        std::string outcome;                // a version, none, or an error (prefix when ending in "*")
        std::vector<std::string> asked;
    };
    // Read each row as endpoints tried in order, the outcome, then the paths the server saw. For
    // example, {"/404", "/good"}: the 404 moves on to the next endpoint, which yields 0.2.0, so
    // both paths are asked. A 204, a body that is not JSON, or a found or equal version stops the
    // search. A refused connection, an error status or a missing version moves on. When every
    // endpoint fails, these rows expect the first endpoint's error.
    const Case cases[] = {
        {{"refused", "/204"}, none, {"/204"}},
        {{"/204", "/good"}, none, {"/204"}},
        {{"/404"}, fetch, {"/404"}},
        {{"/404", "/500"}, fetch, {"/404", "/500"}},
        {{"/404", "/good"}, "0.2.0", {"/404", "/good"}},
        {{"/500", "/good"}, "0.2.0", {"/500", "/good"}},
        {{"/notjson", "/good"}, "[json.exception.parse_error.101]*", {"/notjson"}},
        {{"/empty", "/good"}, "[json.exception.parse_error.101]*", {"/empty"}},
        {{"/noversion", "/good"}, "0.2.0", {"/noversion", "/good"}},
        {{"/noversion"}, "missing field `version`", {"/noversion"}},
        {{"/noversion", "/404"}, "missing field `version`", {"/noversion", "/404"}},
        {{"/noversion", "/204"}, none, {"/noversion", "/204"}},
        {{"refused"}, "Couldn't connect to server*", {}},
        {{"refused", "/404"}, "Couldn't connect to server*", {"/404"}},
        {{"refused", "/good"}, "0.2.0", {"/good"}},
        {{"/good", "/404"}, "0.2.0", {"/good"}},
        {{"/same", "/good"}, none, {"/same"}},
        {{"/truncated", "/good"}, "Transferred a partial file*", {"/truncated"}},
        {{"/created"}, "0.3.0", {"/created"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> endpoints;
        std::string label;
        for (const auto& e : c.endpoints) {
            // A refused endpoint never reaches the server, so it adds nothing to the asked paths.
            endpoints.push_back(e == "refused" ? refused : s_server->url(e));
            label += e + " ";
        }
        // The log is cleared so each case compares only its own requests.
        s_server->clear_requests();
        auto result = check(endpoints);
        std::string outcome = !result ? result.error() : *result ? (*result)->version : none;
        // A trailing "*" means a prefix match, for messages whose tail depends on the library.
        if (c.outcome.ends_with('*'))
            EXPECT_TRUE(outcome.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << label << outcome;
        else
            EXPECT_EQ(outcome, c.outcome) << label;
        EXPECT_EQ(requested_paths(), c.asked) << label;
    }
}

TEST_F(Check, ComparesVersionsWithTheRunningOne) {
    // The running version is 0.1.4. A pre-release of 0.1.4 ranks below it, while a build suffix or
    // a pre-release of 0.1.5 counts as newer. 0.1.10 beats 0.1.4 numerically, and any number of
    // leading "v"s is stripped from the reported version.
    const std::pair<std::string, std::string> cases[] = {
        {"0.1.4", "<none>"},      {"0.1.5-beta.1", "0.1.5-beta.1"},
        {"0.1.4-rc.1", "<none>"}, {"0.1.4+7", "0.1.4+7"},
        {"0.1.10", "0.1.10"},     {"v0.2.0", "0.2.0"},
        {"vv0.2.0", "0.2.0"},     {"0.1.3", "<none>"},
        {"0.0.99", "<none>"},
    };
    for (const auto& [version, expected] : cases) {
        s_server->set_routes({{"/latest.json", ok_route(manifest(version))}});
        auto result = check({s_server->url("/latest.json")});
        ASSERT_TRUE(result) << version << ": " << result.error();
        EXPECT_EQ(*result ? (*result)->version : "<none>", expected) << version;
    }
    // An older release is no update even when it offers nothing for this system.
    json old = manifest("0.1.0");
    // The only platform listed is another system's. The result is still "no update", not the
    // missing-platform error, so the version is compared before a package is chosen.
    old["platforms"] = {{"windows-x86_64", {{"url", "https://h/w"}, {"signature", "s"}}}};
    s_server->set_routes({{"/latest.json", ok_route(old)}});
    auto result = check({s_server->url("/latest.json")});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
}

TEST_F(Check, ChoosesThePackageForThisSystem) {
    // Each signature is derived from its URL, so the check below can confirm that the signature
    // comes from the same entry as the chosen address.
    auto entry = [](const std::string& url) { return json{{"url", url}, {"signature", "sig-" + url}}; };
    const std::string missing = "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` "
                                "were found in the response "
                                "`platforms` object";
    struct Case {
        json body;
        std::string outcome; // the package address or the error
    };
    // The "-app" key wins over the plain key when both are present. A null platforms value falls
    // back to the top-level url and signature, and each of those is required.
    const Case cases[] = {
        {{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry("https://h/plain")}}}},
         "https://h/plain"},
        {{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-app", entry("https://h/app")}}}},
         "https://h/app"},
        {{{"version", "0.2.0"},
          {"platforms",
           {{"linux-x86_64", entry("https://h/plain")}, {"linux-x86_64-app", entry("https://h/app")}}}},
         "https://h/app"},
        {{{"version", "0.2.0"},
          {"platforms",
           {{"darwin-aarch64-app", entry("https://h/mac")}, {"linux-aarch64", entry("https://h/arm")}}}},
         missing},
        {{{"version", "0.2.0"}, {"platforms", nullptr}, {"url", "https://h/top"}, {"signature", "s"}},
         "https://h/top"},
        {{{"version", "0.2.0"}, {"platforms", nullptr}, {"url", "https://h/top"}},
         "the `signature` field was not set on the updater response"},
        {{{"version", "0.2.0"}, {"signature", "s"}}, "the `url` field was not set on the updater response"},
    };
    for (const auto& c : cases) {
        s_server->set_routes({{"/latest.json", ok_route(c.body)}});
        auto result = check({s_server->url("/latest.json")});
        std::string outcome = !result ? result.error() : *result ? (*result)->download_url : "<none>";
        EXPECT_EQ(outcome, c.outcome) << c.body.dump();
        if (result && *result) {
            // Only the top-level case uses the literal signature "s"; every other case expects
            // "sig-" followed by its address.
            EXPECT_EQ((*result)->signature, c.outcome == "https://h/top" ? "s" : "sig-" + c.outcome);
        }
    }
}

TEST_F(Check, KeepsTheManifestInTheUpdateRecord) {
    // The served version carries a leading "v".
    s_server->set_routes({{"/latest.json", ok_route(manifest("v0.2.0"))}});
    auto result = check({s_server->url("/latest.json")});
    ASSERT_TRUE(result && *result);
    // The record reports the version without the "v", but the manifest is kept exactly as served.
    const auto& update = **result;
    EXPECT_EQ(update.version, "0.2.0");
    EXPECT_EQ(update.current_version, "0.1.4");
    EXPECT_EQ(update.notes, "notes");
    EXPECT_EQ(update.pub_date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(update.manifest, manifest("v0.2.0"));
}

TEST_F(Check, UsesHttpsOnlyAndVerifiesTheServer) {
    // Building the client already rejects a plain-http endpoint and an empty endpoint list, before
    // any request is made.
    auto made = updater::Client::make(test_settings({"http://127.0.0.1:1/latest.json"}, s_server->ca_file()));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("does not use https"), std::string::npos);
    EXPECT_FALSE(updater::Client::make(test_settings({}, s_server->ca_file())));

    s_server->set_routes({
        {"/to-http", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/latest.json"}}}}},
        {"/to-https", {{"status", 301}, {"headers", {{"Location", s_server->url("/good")}}}}},
        {"/good", ok_route(manifest("0.2.0"))},
    });
    // A redirect to plain http fails during the check itself, while a redirect to another https
    // address is followed.
    auto result = check({s_server->url("/to-http")});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Unsupported protocol")) << result.error();
    result = check({s_server->url("/to-https")});
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->version, "0.2.0");

    // Without the test CA the self-signed certificate is not trusted.
    auto settings = test_settings({s_server->url("/good")}, s_server->ca_file());
    // With the CA file reset, the check must fail, and the error must mention the certificate.
    settings.ca_file.reset();
    auto untrusted = updater::Client::make(settings)->check();
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

} // namespace
