// The privileged command lines that drive wg-quick, and how they are run.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wghost {

// Runs one command line and returns its wait status (as waitpid reports it),
// or -1 when no shell could be started. The host passes runTunnelCommand;
// tests pass fakes.
using CommandRunner = std::function<int(const std::string& commandLine)>;

// Runs `commandLine` with /bin/sh -c and waits for the shell to end. The
// shell reads /dev/null and writes its standard output to the host's standard
// error, so nothing a child prints can reach the caller ahead of the reply.
int runTunnelCommand(const std::string& commandLine);

// "pkexec bash -c 'wg-quick down CONFIG; wg-quick up CONFIG'"
std::string tunnelUpCommandLine(const std::filesystem::path& configPath);
// "pkexec bash -c 'wg-quick down CONFIG'"
std::string tunnelDownCommandLine(const std::filesystem::path& configPath);

// Whether a wait status says the shell ran and exited 0. Nothing else tells
// what a command line did: bash passes wg-quick's own 126 or 127 through,
// which pkexec also uses when it refuses.
bool commandSucceeded(int waitStatus);

// Whether a network interface of that name exists in the host's network
// namespace. A lookup that fails for any reason other than "no such device"
// counts as present: only the kernel's word may say a tunnel is down.
bool interfaceExists(std::string_view name);

// "disconnect": brings the tunnel down when the configuration file is ours,
// then removes the status record if it is ours. Without a configuration file
// it runs nothing. When nothing ran, or the command line did not succeed, the
// interface `interfaceName` decides: gone, the tunnel is down as asked and the
// reply is {"result":true}; still there, the record stays and the reply is
// {"error":"tunnel command failed"}.
void handleDisconnect(nlohmann::json& request, std::ostream& reply,
                      const std::filesystem::path& configPath,
                      const std::filesystem::path& statusPath, std::string_view interfaceName,
                      const CommandRunner& runCommand);

}  // namespace wghost
