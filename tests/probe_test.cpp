// The probe is only ever pointed at loopback sockets made here.
#include "tool_presence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace wghost {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// A TCP socket bound to a free port on 127.0.0.1. Without listen() every
// connection to it is refused.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, asSockaddr(address), length) != 0 ||
            (listening && listen(fd_, 4) != 0) ||
            getsockname(fd_, asSockaddr(address), &length) != 0) {
            close(fd_);
            throw std::runtime_error("cannot set up loopback socket");
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    static sockaddr* asSockaddr(sockaddr_in& address) {
        return reinterpret_cast<sockaddr*>(&address);
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::size_t openDescriptorCount() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

std::uint16_t peerPort(int connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(connection, LoopbackSocket::asSockaddr(peer), &length) != 0) {
        throw std::runtime_error("getpeername failed");
    }
    return ntohs(peer.sin_port);
}

// Bytes the peer sent before closing: 0 when it closed without data, -1 when
// nothing arrived within a few seconds (the connection was left open).
ssize_t bytesBeforeClose(int connection) {
    const timeval wait{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    return recv(connection, &byte, 1, 0);
}

TEST(LocalPortProbe, ReturnsThePortThePeerSeesAndClosesWithoutData) {
    const LoopbackSocket listener(true);
    const std::size_t descriptorsBefore = openDescriptorCount();

    const std::uint16_t port = probeLocalPortAt(kLoopback, listener.port());

    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    const int connection = accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(connection, 0) << std::strerror(errno);
    EXPECT_EQ(port, peerPort(connection));
    EXPECT_EQ(bytesBeforeClose(connection), 0);
    close(connection);
}

TEST(LocalPortProbe, RefusedConnectionExits255Silently) {
    const LoopbackSocket refusing(false);
    const test::ChildRun child =
        test::runInChild([&] { probeLocalPortAt(kLoopback, refusing.port()); });
    EXPECT_TRUE(child.exitedWith(255)) << "wait status " << child.waitStatus;
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "");
}

rlimit savedDescriptorLimit{};

void restoreDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &savedDescriptorLimit); }

// Lowers the soft limit on open descriptors to those already open, so the
// next socket cannot be made. The limit comes back when the process exits:
// the sanitizer runtimes open files while the process ends.
void exhaustDescriptors() {
    getrlimit(RLIMIT_NOFILE, &savedDescriptorLimit);
    std::atexit(restoreDescriptorLimit);
    const int lowestFree = dup(STDIN_FILENO);
    close(lowestFree);
    rlimit lowered = savedDescriptorLimit;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &lowered);
}

TEST(LocalPortProbe, NoSocketReportsReasonAndExits255) {
    const LoopbackSocket refusing(false);
    const test::ChildRun child = test::runInChild([&] {
        exhaustDescriptors();
        probeLocalPortAt(kLoopback, refusing.port());
    });
    EXPECT_TRUE(child.exitedWith(255)) << "wait status " << child.waitStatus;
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, std::string("Can't open stream socket.: ") + std::strerror(EMFILE) + "\n");
}

}  // namespace
}  // namespace wghost
