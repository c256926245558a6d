// The development helper as the shell starts it: port line, readiness, entry key, folders, end.
#include "os/process.hpp"
#include "os/socket.hpp"
#include "shell/helper_stop.hpp"
#include "shell/supervision/helper_start.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

using namespace roza_mirok;
using namespace test_support;
using namespace mirok_test;
using namespace std::chrono_literals;

namespace {

// One HTTP/1.0 exchange; the whole reply up to the closed connection.
std::string http_exchange(std::uint16_t port, const std::string& request) {
    auto socket = os::connect_loopback(port);
    EXPECT_TRUE(socket);
    EXPECT_TRUE(os::send_all(socket->get(), request));
    std::string reply;
    char buffer[4096];
    // Reading stops when recv returns zero or an error. This relies on the server closing the
    // connection after its one HTTP/1.0 answer.
    for (;;) {
        ssize_t n = ::recv(socket->get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

std::string get(std::uint16_t port, const std::string& target, const std::string& headers = "") {
    // Each extra header must end in \r\n; the final \r\n is the blank line that ends the request.
    return http_exchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

std::string post(std::uint16_t port, const std::string& target, const std::string& body,
                 const std::string& headers) {
    return http_exchange(
        port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
}

} // namespace

TEST(DevelopmentHelper, ServesTheShellAndEndsWithItsInput) {
    TempFolder home;
    const std::string secret(64, 'a');
    auto env = os::current_environment();
    // The helper takes its home folder and its entry secret from these variables. The folders.json
    // and page-command files checked below live in that home.
    os::set_env(env, "MIROK_HOME", home.path().native());
    os::set_env(env, "MIROK_DESKTOP_SECRET", secret);
    os::Fd log(::open((home.path() / "helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    DevelopmentResources resources;
    auto command = helper_command(resources.path(), "python");
    ASSERT_TRUE(command) << command.error();
    Helper helper;
    // On success launch_helper yields the announced port, and helper.child keeps the running
    // process for stop_helper at the end.
    auto launched = launch_helper(*command, env, std::move(log), {}, helper.child);
    ASSERT_TRUE(launched) << launched.error();
    const auto port = *launched;

    const std::string wrong_key(64, 'b');
    // A wrong key and a missing key are both refused with 403 before the right key is tried.
    EXPECT_TRUE(get(port, "/desktop/enter?key=" + wrong_key).starts_with("HTTP/1.0 403"));
    EXPECT_TRUE(get(port, "/desktop/enter").starts_with("HTTP/1.0 403"));
    // A request line the server cannot take, which its error message quotes.
    EXPECT_TRUE(http_exchange(port, "GET /desktop/enter?key=" + secret + " x HTTP/1.0\r\n\r\n")
                    .starts_with("HTTP/1.0 400"));
    auto entered = get(port, "/desktop/enter?key=" + secret);
    ASSERT_TRUE(entered.starts_with("HTTP/1.0 303")) << entered;
    EXPECT_NE(entered.find("\r\nLocation: /\r\n"), std::string::npos);
    auto cookie_at = entered.find("Set-Cookie: ");
    ASSERT_NE(cookie_at, std::string::npos);
    // 12 is the length of "Set-Cookie: ". The value runs up to the first semicolon, leaving the
    // name=value pair to send back as a Cookie header.
    std::string cookie = entered.substr(cookie_at + 12, entered.find(';', cookie_at) - cookie_at - 12);

    auto page = get(port, "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.0 200"));
    for (const char* wanted :
         {"#132629", "mirok-folder", "mirok-drag", "mirok-link", "mirokLink", "mirok-update", "mirokUpdate",
          "mirok-sidebar", "mirok-server", "mirok-desktop://check-update", "mirok-desktop://install-update",
          "/api/page-command", "mirok-desktop://show-folder?project="})
        EXPECT_NE(page.find(wanted), std::string::npos) << wanted;

    const std::string folder = R"({"project":"demo","path":"/src/demo"})";
    // Saving a folder needs the session cookie: 403 without it, and with it 200 and folders.json
    // mapping the project to its path.
    EXPECT_TRUE(post(port, "/api/folders", folder, "").starts_with("HTTP/1.0 403"));
    EXPECT_TRUE(post(port, "/api/folders", folder, "Cookie: " + cookie + "\r\n").starts_with("HTTP/1.0 200"));
    EXPECT_EQ(read_file(home.path() / "folders.json"), "{\n  \"demo\": \"/src/demo\"\n}");
    // The event endpoint answers 204 even without a cookie.
    EXPECT_TRUE(
        post(port, "/api/event", R"({"kind":"loaded","href":"http://x/"})", "").starts_with("HTTP/1.0 204"));

    // A command left in the home folder goes to the page once, and only with a session.
    write_file(home.path() / "page-command", "mirok-desktop://check-update\n");
    EXPECT_TRUE(get(port, "/api/page-command").starts_with("HTTP/1.0 403"));
    auto page_command = get(port, "/api/page-command", "Cookie: " + cookie + "\r\n");
    EXPECT_TRUE(page_command.starts_with("HTTP/1.0 200")) << page_command;
    EXPECT_TRUE(page_command.ends_with("\r\n\r\nmirok-desktop://check-update")) << page_command;
    // Serving the command removes the file, so the page gets it only once.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "page-command"));

    auto status = stop_helper(helper, {.grace = hang_guard});
    ASSERT_TRUE(status);
    // WIFEXITED holds only for a normal exit, so a helper that had to be killed after the grace
    // period fails this check.
    EXPECT_TRUE(WIFEXITED(*status)) << "the helper had to be killed";

    auto text = read_file(home.path() / "helper.log");
    // Requests are logged, but neither the secret nor any entry key is.
    EXPECT_NE(text.find("GET /desktop/enter"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong_key), std::string::npos) << text;
    // With no key= anywhere, the refused, malformed and accepted entry requests all reach the log
    // without their key.
    EXPECT_EQ(text.find("key="), std::string::npos) << text;
    EXPECT_NE(text.find("Marrowkin helper listening on http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos);
    EXPECT_NE(text.find("entry key refused"), std::string::npos);
    EXPECT_NE(text.find("entry key accepted"), std::string::npos);
    EXPECT_NE(text.find(R"(helper: page {"kind": "loaded")"), std::string::npos) << text;
    // The log must show that the helper ended because its standard input closed.
    EXPECT_NE(text.find("standard input closed"), std::string::npos);
}
