/*
 * Tests the os layer: spawning with chosen standard streams and environment, waiting, loopback
 * connects and receives bounded by deadlines, and os::Child ownership. An os::Child ends the
 * process it holds when dropped or overwritten, unless that process was released. Local helpers
 * read a pipe to its end, hold a bound socket that never accepts, and check whether a pid has been
 * reaped.
 */
#include "os/io.hpp"
#include "os/process.hpp"
#include "os/socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns what arrived so far when the read reaches end of file or fails.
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
    // open takes the lowest free descriptor, so 3 or more shows that this is an extra one beyond
    // the standard three.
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
    // A bare name is looked up in the PATH of the given environment, not the test's; /nowhere is
    // tried first and skipped.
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

    // With no directory that holds sh, spawn fails and reports ENOENT as its error.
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
    // Closing the write end gives cat end of input, so it exits.
    child->stdin_w.reset();
    auto status = os::wait(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(os::try_wait(*child).value(), status.value()); // kept, not asked again
    EXPECT_EQ(child->status(), status.value());
}

namespace {

// A listener on 127.0.0.1 that never accepts.
struct Listener {
    // SOCK_CLOEXEC keeps the socket out of spawned children.
    os::Fd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in address{};
        // sin_port stays 0, so bind picks a free port, which getsockname then reads back.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
};

bool is_reaped(pid_t pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

// Deadlines that have passed already: every wait ends at once, on the system's clock.
TEST(Loopback, ConnectsAndReceivesUntilTheDeadline) {
    os::Clock& clock = os::monotonic_clock();
    Listener listener;
    // With a deadline already past, any wait ends at once; here the connect is refused before any
    // wait.
    auto refused = os::connect_loopback(listener.port, clock.now(), clock); // bound but not listening
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECONNREFUSED);

    // A backlog of 0 lets the queue of pending connections fill after very few connects.
    ASSERT_EQ(::listen(listener.socket.get(), 0), 0);
    auto socket = os::connect_loopback(listener.port, clock.now(), clock);
    ASSERT_TRUE(socket) << socket.error().text();
    char buffer[12];
    // Nothing is ever sent on the connection, so the past deadline ends the receive with
    // ETIMEDOUT.
    auto received = os::receive_exact(socket->get(), buffer, clock.now(), clock);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().code, ETIMEDOUT);

    // Once the queue of a listener that never accepts is full, a connection is not answered at
    // all: the connect ends at the deadline instead of retrying for minutes.
    std::vector<os::Fd> held;
    std::optional<os::Error> failure;
    // Up to 16 tries; held keeps each connection open so that it keeps its place in the queue.
    for (int i = 0; i < 16 && !failure; ++i) {
        auto more = os::connect_loopback(listener.port, clock.now(), clock);
        if (more)
            held.push_back(std::move(*more));
        else
            failure = more.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ETIMEDOUT);
}

// A child let go of is killed and reaped; a released one runs on.
TEST(Child, EndsWithItsOwnerUnlessReleased) {
    os::SpawnRequest request{.program = "/bin/sleep", .args = {"3600"}, .env = os::current_environment()};
    pid_t dropped = 0;
    {
        // The Child goes out of scope at the end of the block, which must kill and reap its
        // process.
        auto child = os::spawn(request);
        ASSERT_TRUE(child);
        dropped = child->pid();
    }
    EXPECT_TRUE(is_reaped(dropped));

    auto first = os::spawn(request);
    auto second = os::spawn(request);
    ASSERT_TRUE(first && second);
    pid_t replaced = first->pid();
    *first = std::move(*second); // the child it held is ended
    EXPECT_TRUE(is_reaped(replaced));
    // A moved-from Child holds pid -1.
    EXPECT_EQ(second->pid(), -1);

    // release gives up ownership, so overwriting first afterwards leaves the process running; kill
    // with signal 0 only checks that it exists.
    pid_t released = first->release();
    *first = os::Child();
    EXPECT_EQ(::kill(released, 0), 0) << "the released child was ended";
    ::kill(released, SIGKILL);
    EXPECT_EQ(::waitpid(released, nullptr, 0), released);
}
