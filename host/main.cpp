// Native-messaging host: serves one framed request from standard input with
// one framed reply on standard output, then exits 0.
#include <malloc.h>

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

int main() {
    // A large request passes through a few big buffers, each needed once:
    // served by mmap, each goes back to the system when freed instead of
    // staying resident and raising the peak.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // A caller that has gone away must not end the host mid-reply.
    std::signal(SIGPIPE, SIG_IGN);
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
