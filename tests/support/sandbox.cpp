/*
 * Starts the built host as a real process from a forked child that enters a private mount
 * namespace, binds the sandbox's tmp and bin directories over /tmp and /usr/local/bin, and can
 * overlay /usr/bin, add a network namespace, lower limits or switch user. Sandbox::run builds a
 * ChildPlan in the parent, and the child then only makes system calls before it execs the host
 * through a descriptor opened earlier. The parent feeds the input into a nonblocking pipe and
 * polls standard output and error until all three pipes close or the deadline passes, then reaps
 * the child. request wraps run in the framing helpers from test_support.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

// Passed to fexecve so the host inherits the test process's environment unchanged.
extern char** environ;

namespace wghost::test {

namespace {

// Everything the child needs, prepared before fork: the child of a process
// that may have other threads only makes system calls.
struct ChildPlan {
    // Paths are held as strings so that the child only needs c_str() on them after fork.
    std::string tmp;
    std::string bin;
    std::string overlayScratch;
    std::string overlayUpper;
    std::string overlayWork;
    // Mount data for the overlay, of the form
    // lowerdir=/usr/bin,upperdir=ROOT/overlay/upper,workdir=ROOT/overlay/work.
    std::string overlayOptions;
    std::string notExecutable;
    RunOptions options;
};

// Reports the failing step with raw write calls only, then exits 121, which is distinct from the 0
// and 125 of runInChild. errno is saved first because the writes before strerror may overwrite it.
[[noreturn]] void failChild(const char* step) {
    const int saved = errno;
    const char prefix[] = "sandbox: ";
    (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!write(STDERR_FILENO, step, __builtin_strlen(step));
    const char* reason = strerror(saved);
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, reason, __builtin_strlen(reason));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(121);
}

void replaceWgBinary(const ChildPlan& plan) {
    const WgBinary wgBinary = plan.options.wgBinary;
    // A tmpfs over the scratch directory makes the overlay's upper and work directories vanish
    // with the namespace, and it hides anything already there, so both are created after it.
    if (mount("tmpfs", plan.overlayScratch.c_str(), "tmpfs", 0, nullptr) != 0) failChild("tmpfs");
    if (mkdir(plan.overlayUpper.c_str(), 0755) != 0) failChild("upper");
    if (mkdir(plan.overlayWork.c_str(), 0755) != 0) failChild("work");
    // From here on, changes to /usr/bin/wg land in the upper directory and the machine's /usr/bin
    // stays untouched.
    if (mount("overlay", "/usr/bin", "overlay", 0, plan.overlayOptions.c_str()) != 0) {
        failChild("overlay /usr/bin");
    }
    if (wgBinary == WgBinary::present) {
        const int fd = open("/usr/bin/wg", O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0) failChild("create /usr/bin/wg");
        close(fd);
    } else if (unlink("/usr/bin/wg") != 0 && errno != ENOENT) {
        failChild("remove /usr/bin/wg");
    }
    // The link's target is its own name, so resolving /usr/bin/wg loops.
    if (wgBinary == WgBinary::linkLoop && symlink("wg", "/usr/bin/wg") != 0) {
        failChild("link /usr/bin/wg");
    }
}

// The test's directories may themselves lie under /tmp (a checkout there),
// so /tmp is covered last, once every other path has been used.
void enterNamespace(const ChildPlan& plan) {
    if (unshare(CLONE_NEWNS) != 0) failChild("unshare");
    // Marks every mount recursively private so that the binds below stay in this namespace and
    // never propagate to the machine.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failChild("private /");
    if (mount(plan.bin.c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr) != 0) {
        failChild("bind /usr/local/bin");
    }
    if (plan.options.shellNotExecutable &&
        mount(plan.notExecutable.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        failChild("bind over /bin/sh");
    }
    if (plan.options.wgBinary != WgBinary::asIs) {
        replaceWgBinary(plan);
    }
    if (mount(plan.tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) failChild("bind /tmp");
}

// A network namespace of the child's own with a tun interface wg98 in it.
// The interface is not persistent: it lives as long as its descriptor, which
// the host inherits, so it can never outlive the run or leave the namespace.
// Returns that descriptor.
int makeTunnelInterface() {
    if (unshare(CLONE_NEWNET) != 0) failChild("unshare network");
    const int tun = open("/dev/net/tun", O_RDWR);
    if (tun < 0) failChild("open /dev/net/tun");
    // Zero-initialised, so the name copied below, at most IFNAMSIZ-1 bytes, stays terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, "wg98", IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(tun, TUNSETIFF, &request) != 0) failChild("make tun interface wg98");
    return tun;
}

// Returns the tunnel interface's descriptor, or -1 without one.
int applyProcessOptions(const RunOptions& options) {
    const int tun = options.tunnelInterfaceUp ? makeTunnelInterface() : -1;
    if (options.sigchldIgnored) {
        signal(SIGCHLD, SIG_IGN);  // an ignored disposition survives exec
    }
    if (options.addressSpaceLimit != 0) {
        // Soft and hard limits are set to the same value; a value of 0 in the options means this
        // limit is left as it is.
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) failChild("limit address space");
    }
    if (options.fileSizeLimit != 0) {
        const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) failChild("limit file size");
    }
    if (options.descriptorLimit != 0) {
        const rlimit limit{options.descriptorLimit, options.descriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) failChild("limit descriptors");
    }
    if (options.umask) {
        umask(*options.umask);
    }
    return tun;
}

// Under a descriptor limit the host must start with no descriptor below it
// but 0, 1 and 2, whatever the test process holds open (a sanitizer runtime
// may keep one without close-on-exec).
void closeInheritedDescriptors(unsigned long limit, int keptA, int keptB) {
    // Closes every descriptor from 3 up to limit-1; with a limit of 8 that is 3 to 7, except the
    // host and tunnel descriptors. Numbers that are not open just fail, and that is ignored.
    for (int fd = STDERR_FILENO + 1; static_cast<unsigned long>(fd) < limit; ++fd) {
        if (fd != keptA && fd != keptB) {
            close(fd);
        }
    }
}

// Does one read per poll wakeup. End of file or a real error marks the stream closed, while EINTR
// leaves it open for the next poll.
void appendFrom(int fd, std::string& into, bool& open) {
    std::array<char, 65536> chunk{};
    const ssize_t count = read(fd, chunk.data(), chunk.size());
    if (count > 0) {
        into.append(chunk.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        open = false;
    }
}

}  // namespace

Sandbox::Sandbox() {
    std::filesystem::create_directory(tmp());
    // Gives mode 01777, like a real /tmp, so that a host running as another user can still create
    // its files there.
    std::filesystem::permissions(tmp(), std::filesystem::perms::all |
                                            std::filesystem::perms::sticky_bit);
    std::filesystem::create_directory(bin());
    std::filesystem::create_directory(root_ / "overlay");
}

bool Sandbox::available() {
    // Checks only the effective user id.
    return geteuid() == 0;
}

void Sandbox::installStandIns() const {
    const std::string pkexec = R"SH(#!/bin/sh
{
  printf 'pkexec'; printf ' [%s]' "$@"; printf '\n'
  printf 'pkexec PATH=%s\n' "$PATH"
  printf 'pkexec stdin=%s\n' "$(readlink /proc/self/fd/0)"
  # Signals 13 (SIGPIPE) and 25 (SIGXFSZ): bits 12 and 24 of the ignored-signal mask.
  ignored=$(awk '/^SigIgn:/ { print $2 }' /proc/self/status)
  if [ $((0x$ignored & 0x1000)) -ne 0 ]; then
    echo 'pkexec SIGPIPE=ignored'
  else
    echo 'pkexec SIGPIPE=default'
  fi
  if [ $((0x$ignored & 0x1000000)) -ne 0 ]; then
    echo 'pkexec SIGXFSZ=ignored'
  else
    echo 'pkexec SIGXFSZ=default'
  fi
} >> /tmp/standin.log
if [ -f /tmp/standin.fds ]; then ls -l /proc/$$/fd >> /tmp/standin.fds; fi
echo "pkexec junk on stdout" || echo 'pkexec stdout=unwritable' >> /tmp/standin.log
if [ -f /tmp/pkexec.status ]; then exit "$(cat /tmp/pkexec.status)"; fi
exec "$@"
)SH";
    const std::string wgQuick = R"SH(#!/bin/sh
{
  printf 'wg-quick'; printf ' [%s]' "$@"; printf '\n'
} >> /tmp/standin.log
echo "wg-quick junk on stdout" || echo 'wg-quick stdout=unwritable' >> /tmp/standin.log
if [ -f /tmp/wg-quick.status ]; then exit "$(cat /tmp/wg-quick.status)"; fi
exit 0
)SH";
    // Each script gets mode 0755, so that the host can execute it even when it runs as another
    // user.
    for (const auto& [name, script] : {std::pair{"pkexec", pkexec}, std::pair{"wg-quick", wgQuick}}) {
        writeFile(bin() / name, script);
        std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_read |
                                                       std::filesystem::perms::others_exec);
    }
}

std::string Sandbox::standInLog() const {
    std::error_code ec;
    if (!std::filesystem::exists(tmpFile("standin.log"), ec)) {
        return "";
    }
    return readFile(tmpFile("standin.log"));
}

HostRun Sandbox::run(const std::string& input, const RunOptions& options) const {
    ChildPlan plan;
    plan.tmp = tmp().string();
    plan.bin = bin().string();
    plan.options = options;
    plan.notExecutable = (root_ / "not-executable").string();
    if (options.shellNotExecutable) {
        // With a #!/bin/false line and no execute bit, an exec of the file bound over /bin/sh
        // fails with permission denied.
        writeFile(plan.notExecutable, "#!/bin/false\n");
        std::filesystem::permissions(plan.notExecutable, std::filesystem::perms(0644));
    }
    plan.overlayScratch = (root_ / "overlay").string();
    plan.overlayUpper = plan.overlayScratch + "/upper";
    plan.overlayWork = plan.overlayScratch + "/work";
    plan.overlayOptions = "lowerdir=/usr/bin,upperdir=" + plan.overlayUpper +
                          ",workdir=" + plan.overlayWork;
    const char* hostPath = WGHOST_HOST_PATH;

    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the unused pipe ends out of the host; dup2 below clears the flag on the
    // copies made as 0, 1 and 2.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The test writes to a host that may exit before reading everything.
    signal(SIGPIPE, SIG_IGN);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Opened before /tmp is covered, where the build may lie.
        const int host = open(hostPath, O_PATH | O_CLOEXEC);
        if (host < 0) failChild("open host");
        enterNamespace(plan);
        const int tun = applyProcessOptions(plan.options);
        // The standard descriptors are redirected only here, so earlier failChild messages go to
        // the test's own standard error.
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        if (chdir("/") != 0) failChild("chdir");
        // The user switch comes after all mounts and limits, because those need root.
        if (plan.options.asOtherUser && !becomeOtherUser()) failChild("become another user");
        // The host must cope with a closed reply pipe and a file-size limit
        // on its own.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        if (plan.options.descriptorLimit != 0) {
            closeInheritedDescriptors(plan.options.descriptorLimit, host, tun);
        }
        // Runs after dup2, so an entry of 1 leaves the host with no standard output at all.
        for (const int fd : plan.options.closedDescriptors) {
            close(fd);
        }
        char* const argv[] = {const_cast<char*>(hostPath), nullptr};
        // fexecve returns only on failure.
        fexecve(host, argv, environ);
        failChild("exec host");
    }
    close(inPipe[0]);
    close(outPipe[1]);
    // A nonblocking write end makes a write bigger than the pipe buffer return a partial count
    // instead of blocking while the host is not reading.
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    close(errPipe[1]);
    const bool callerGone = options.callerGone;
    // With the read end closed before the host runs, the host's writes to standard output fail
    // with EPIPE, or SIGPIPE, since the child restored the default disposition.
    if (callerGone) {
        close(outPipe[0]);
    }

    HostRun result;
    std::size_t written = 0;
    bool inOpen = true;
    bool outOpen = !callerGone;
    bool errOpen = true;
    if (input.empty()) {
        // Empty input closes the pipe at once, so the host reads end of file immediately.
        close(inPipe[1]);
        inOpen = false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    while (inOpen || outOpen || errOpen) {
        std::vector<pollfd> fds;
        if (inOpen) fds.push_back({inPipe[1], POLLOUT, 0});
        if (outOpen) fds.push_back({outPipe[0], POLLIN, 0});
        if (errOpen) fds.push_back({errPipe[0], POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // On timeout the child is killed and the loop left; the waitpid below then reaps it.
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            result.timedOut = true;
            break;
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        for (const pollfd& entry : fds) {
            if (entry.revents == 0) continue;
            if (entry.fd == inPipe[1]) {
                const ssize_t count = write(inPipe[1], input.data() + written, input.size() - written);
                if (count > 0) written += static_cast<std::size_t>(count);
                // The pipe is closed once everything is written or the host has closed its end,
                // which gives EPIPE because SIGPIPE is ignored here. For example, 100000 bytes may
                // go in as 65536 and then 34464 on two POLLOUT wakeups.
                if ((count < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                    close(inPipe[1]);
                    inOpen = false;
                }
            } else if (entry.fd == outPipe[0]) {
                appendFrom(outPipe[0], result.out, outOpen);
            } else {
                appendFrom(errPipe[0], result.err, errOpen);
            }
        }
    }
    // Cleans up the ends left open when the loop ended by timeout.
    if (inOpen) close(inPipe[1]);
    if (!callerGone) close(outPipe[0]);
    close(errPipe[0]);
    while (waitpid(child, &result.waitStatus, 0) < 0 && errno == EINTR) {
    }
    return result;
}

std::string Sandbox::request(const std::string& body) const {
    // unframe throws when the length field disagrees with the bytes that follow, and an exit other
    // than 0 is recorded as a test failure.
    const HostRun result = run(frame(body));
    EXPECT_TRUE(result.exitedWith(0)) << describe(result);
    return unframe(result.out);
}

}  // namespace wghost::test
