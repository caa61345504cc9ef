/*
 * Answers the two tool requests and provides a TCP probe that reports the local port the kernel
 * picks. handleIsWgInstalled replies from whether anything exists at the given binary path, while
 * handleWgInstall replies true without touching anything. probeLocalPort is a thin wrapper that
 * passes the fixed probe address and port to probeLocalPortAt, which ends the process rather than
 * returning on any socket or connect failure.
 */
#include "tool_presence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host_constants.hpp"

namespace wghost {

bool isWgBinaryPresent(const std::filesystem::path& wgBinaryPath) {
    return std::filesystem::exists(wgBinaryPath);
}

void handleIsWgInstalled(nlohmann::json& /*request*/, std::ostream& reply,
                         const std::filesystem::path& wgBinaryPath) {
    reply << (isWgBinaryPresent(wgBinaryPath) ? kReplyTrue : kReplyFalse);
}

void handleWgInstall(nlohmann::json& /*request*/, std::ostream& reply) {
    reply << kReplyTrue;
}

std::uint16_t probeLocalPort() {
    return probeLocalPortAt(kProbeAddress, kProbePort);
}

std::uint16_t probeLocalPortAt(const char* ipv4Address, std::uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        std::perror("Can't open stream socket.");
        std::exit(-1);
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    // inet_addr takes a dotted-quad IPv4 string and returns it already in network byte order, so
    // no htonl is applied.
    remote.sin_addr.s_addr = inet_addr(ipv4Address);
    remote.sin_port = htons(port);
    // Unlike a failed socket call, a failed connect exits without printing anything; the socket is
    // closed first.
    if (connect(sock, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) < 0) {
        close(sock);
        std::exit(-1);
    }
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    // Only after connect has the kernel bound the socket to an ephemeral local port, which
    // getsockname reads back in network byte order.
    getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLength);
    close(sock);
    return ntohs(local.sin_port);
}

}  // namespace wghost
