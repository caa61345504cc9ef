// Runs the built host as a real process inside a private mount namespace, so
// that its fixed paths under /tmp, /usr/local/bin and /usr/bin are the test's
// own directories and never the machine's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace wghost::test {

enum class WgBinary {
    asIs,     // /usr/bin as the machine has it
    present,  // an empty file at /usr/bin/wg
    absent,   // nothing at /usr/bin/wg
    linkLoop, // /usr/bin/wg a link to itself: its status cannot be queried
};

// How a host run ended, every byte it wrote on standard output, and its
// standard error.
using HostRun = ChildRun;

// How the host is started, beyond its private /tmp and /usr/local/bin.
struct RunOptions {
    WgBinary wgBinary = WgBinary::asIs;
    bool callerGone = false;       // the reply pipe is closed before the host runs
    bool sigchldIgnored = false;   // as a careless launcher may leave it
    bool shellNotExecutable = false;  // /bin/sh cannot be executed
    // A network namespace of its own holding a tun interface named wg98
    // while the host runs.
    bool tunnelInterfaceUp = false;
    unsigned long addressSpaceLimit = 0;  // bytes; 0 for none
    // A host still running after this long is killed and the run marked
    // timed out, so that a host that hangs fails its test quickly.
    int timeoutSeconds = 120;
    // Which of the descriptors 0, 1 and 2 the host starts without, as a
    // careless launcher may leave them.
    std::vector<int> closedDescriptors{};
    unsigned long fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes; 0 for none
    unsigned long descriptorLimit = 0;  // RLIMIT_NOFILE; 0 for none
    // Runs the host as kOtherUser without supplementary groups (the
    // namespace is set up as root before).
    bool asOtherUser = false;
    std::optional<mode_t> umask{};  // the host's umask; the test's own when empty
};

// A host sandbox: `root()/tmp` is the host's /tmp and `root()/bin` its
// /usr/local/bin, so a test can place stand-ins there and read the host's
// files before and after a run.
class Sandbox {
public:
    Sandbox();

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    std::filesystem::path bin() const { return root_ / "bin"; }
    // Path under the host's /tmp, seen from outside.
    std::filesystem::path tmpFile(const std::string& name) const { return tmp() / name; }

    // Stand-in pkexec and wg-quick in bin(): both append their arguments to
    // tmp()/standin.log, pkexec also the PATH it saw, what its stdin is and
    // whether SIGPIPE and SIGXFSZ are ignored in it; both print junk on
    // stdout, and log "stdout=unwritable" when that write fails (their
    // stdout is the host's standard error). pkexec exits with the status in tmp()/pkexec.status when that
    // file exists (without running anything), otherwise runs its arguments;
    // wg-quick exits with the status in tmp()/wg-quick.status, or 0. When
    // tmp()/standin.fds exists, pkexec appends its open descriptors to it
    // (`ls -l` of /proc/PID/fd).
    void installStandIns() const;
    std::string standInLog() const;

    HostRun run(const std::string& input, const RunOptions& options = {}) const;
    // Sends `body` as one frame and returns the reply body, checking the
    // frame's length field and that the host exited 0.
    std::string request(const std::string& body) const;

    // Whether this process may make mount namespaces; tests skip otherwise.
    static bool available();

private:
    ScratchDir root_;
};

}  // namespace wghost::test
