#include "os/io.hpp"
#include "os/process.hpp"
#include "os/socket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = os::read_some(fd, buffer);
        if (!n || *n == 0)
            return text;
        text.append(buffer, *n);
    }
}

} // namespace

TEST(Spawn, TheChildInheritsOnlyItsThreeStandardStreams) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    os::SpawnRequest request{
        .program = "/bin/sh", .args = {"-c", "ls /proc/$$/fd"}, .env = os::current_environment()};
    request.out = os::Stdio::pipe();
    request.err = os::Stdio::null();
    auto child = os::spawn(request);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(read_all(child->stdout_r.get()), "0\n1\n2\n");
    ASSERT_TRUE(os::wait(*child));
    ::close(leaked);
}

TEST(Spawn, UsesTheGivenEnvironmentAndItsPathForBareNames) {
    os::SpawnRequest request{.program = "sh",
                             .args = {"-c", "printf '%s|%s' \"$MARK\" \"$PATH\""},
                             .env = {"MARK=x y", "PATH=/nowhere:/bin"}};
    request.out = os::Stdio::pipe();
    auto child = os::spawn(request);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(read_all(child->stdout_r.get()), "x y|/nowhere:/bin");
    auto status = os::wait(*child);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    request.env = {"PATH=/nowhere"};
    auto missing = os::spawn(request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(Spawn, TryWaitSeesARunningChildThenItsEnd) {
    os::SpawnRequest request{.program = "/bin/cat", .args = {}, .env = os::current_environment()};
    request.in = os::Stdio::pipe();
    auto child = os::spawn(request);
    ASSERT_TRUE(child);
    auto running = os::try_wait(*child);
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    child->stdin_w.reset();
    auto status = os::wait(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(os::try_wait(*child).value(), status.value()); // kept, not asked again
}

TEST(Loopback, ConnectFailsOnAClosedPortAndReceivesWithATimeout) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t port = ntohs(address.sin_port);

    auto refused = os::connect_loopback(port); // bound but not listening
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECONNREFUSED);

    ASSERT_EQ(::listen(listener, 1), 0);
    auto socket = os::connect_loopback(port);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(os::set_receive_timeout(socket->get(), std::chrono::milliseconds(50)));
    char buffer[12];
    auto received = os::receive_exact(socket->get(), buffer);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().code, EAGAIN);
    ::close(listener);
}
