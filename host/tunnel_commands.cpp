#include "tunnel_commands.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "host_constants.hpp"
#include "status_record.hpp"

extern char** environ;

namespace wghost {

namespace {

int spawnShell(const std::string& commandLine, posix_spawn_file_actions_t& actions,
               posix_spawnattr_t& attributes) {
    std::string shellName = "sh";
    std::string dashC = "-c";
    std::string script = commandLine;
    char* const argv[] = {shellName.data(), dashC.data(), script.data(), nullptr};

    pid_t child = 0;
    if (posix_spawn(&child, kShellPath, &actions, &attributes, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

enum class ConfigState { absent, ours, unsafe };

// Only a regular file of the host's own user that nobody else may write is
// handed to the root shell; the path is looked at without following links.
ConfigState inspectTunnelConfig(const std::filesystem::path& configPath) {
    struct stat info {};
    if (lstat(configPath.c_str(), &info) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ConfigState::absent : ConfigState::unsafe;
    }
    // A second name would let whoever holds it change what the shell reads.
    // No name at all only means a concurrent connect has just renamed its new
    // file over this one.
    const bool ours = S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                      info.st_nlink <= 1 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return ours ? ConfigState::ours : ConfigState::unsafe;
}

}  // namespace

int runTunnelCommand(const std::string& commandLine) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The host ignores SIGPIPE and SIGXFSZ; its children get the defaults back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);

    int status = -1;
    if (posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0) {
        status = spawnShell(commandLine, actions, attributes);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

std::string tunnelUpCommandLine(const std::filesystem::path& configPath) {
    std::ostringstream line;
    line << "pkexec bash -c 'wg-quick down " << configPath.native() << "; wg-quick up "
         << configPath.native() << "'";
    return line.str();
}

std::string tunnelDownCommandLine(const std::filesystem::path& configPath) {
    std::ostringstream line;
    line << "pkexec bash -c 'wg-quick down " << configPath.native() << "'";
    return line.str();
}

bool commandSucceeded(int waitStatus) {
    return waitStatus >= 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

bool interfaceExists(std::string_view name) {
    // Asks the host's own network namespace, where wg-quick made the tunnel.
    const std::string interface(name);
    if (if_nametoindex(interface.c_str()) != 0) {
        return true;
    }
    // Only the kernel's "no such device" says it is gone. A lookup that could
    // not be made at all (no descriptor left for its socket) must not let a
    // tunnel that is still up pass for one that is down.
    return errno != ENODEV;
}

void handleDisconnect(nlohmann::json& /*request*/, std::ostream& reply,
                      const std::filesystem::path& configPath,
                      const std::filesystem::path& statusPath, std::string_view interfaceName,
                      const CommandRunner& runCommand) {
    switch (inspectTunnelConfig(configPath)) {
        case ConfigState::unsafe:
            reply << kReplyUnsafeConfig;
            return;
        case ConfigState::ours:
            if (commandSucceeded(runCommand(tunnelDownCommandLine(configPath)))) {
                break;
            }
            [[fallthrough]];
        case ConfigState::absent:
            // wg-quick down cannot work without the file, and a failed or
            // refused down step may or may not have taken the interface with
            // it: only the interface says whether a tunnel is still up.
            if (interfaceExists(interfaceName)) {
                reply << kReplyTunnelCommandFailed;
                return;
            }
            break;
    }
    removeOwnStatusRecord(statusPath);
    reply << kReplyTrue;
}

}  // namespace wghost
