// Requests about the WireGuard tools, and the local-port probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>

#include <nlohmann/json.hpp>

namespace wghost {

// True when anything exists at `wgBinaryPath`, symbolic links followed; false
// when nothing is found there (no entry, a dangling link, a path component
// that is not a directory). Any other failure of the status query raises
// std::filesystem::filesystem_error.
bool isWgBinaryPresent(const std::filesystem::path& wgBinaryPath);

// "isWgInstalled": {"result":true} or {"result":false} from isWgBinaryPresent.
void handleIsWgInstalled(nlohmann::json& request, std::ostream& reply,
                         const std::filesystem::path& wgBinaryPath);

// "wgInstall": {"result":true}; nothing is installed and nothing is read.
void handleWgInstall(nlohmann::json& request, std::ostream& reply);

// Connects over TCP to the fixed public address on port 80 and returns the
// local port the system chose, in host byte order. Ends the process with
// status -1 when no socket can be made or the connection fails. No request
// calls it.
std::uint16_t probeLocalPort();

// The same probe against any IPv4 address and port.
std::uint16_t probeLocalPortAt(const char* ipv4Address, std::uint16_t port);

}  // namespace wghost
