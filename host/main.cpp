// Native-messaging host: serves one framed request from standard input with
// one framed reply on standard output, then exits 0.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>

#include "host_constants.hpp"
#include "request_cycle.hpp"
#include "request_log.hpp"
#include "tunnel_commands.hpp"

namespace {

// A launcher may start the host with descriptor 0, 1 or 2 closed. The next
// file opened would take that number: the log would receive the reply frame
// or the output of the tunnel commands. Each closed one gets /dev/null.
bool standardDescriptorsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open, so /dev/null takes this number.
        if (open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main() {
    // Without /dev/null no run could be kept apart from the log: none starts.
    if (!standardDescriptorsOpen()) {
        return 1;
    }
    // A large request passes through a few big buffers, each needed once:
    // served by mmap, each goes back to the system when freed instead of
    // staying resident and raising the peak.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // A caller that has gone away must not end the host mid-reply.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor a log beyond the file-size limit: its entries are lost, not the reply.
    std::signal(SIGXFSZ, SIG_IGN);
    // A launcher may leave SIGCHLD ignored, and then no child's exit status
    // could be collected: every command would look as if it failed.
    std::signal(SIGCHLD, SIG_DFL);

    const std::unique_ptr<std::streambuf> logBuffer =
        wghost::openRequestLog(std::filesystem::path(wghost::kRequestLogPath));
    std::ostream log(logBuffer.get());

    wghost::serveOneRequest(stdin, std::cout, log,
                            std::filesystem::path(wghost::kTunnelConfigPath),
                            std::filesystem::path(wghost::kStatusRecordPath),
                            std::filesystem::path(wghost::kWgBinaryPath),
                            wghost::runTunnelCommand);
    return 0;
}
