// The WireGuard configuration file that wg-quick reads.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace wghost {

// The ten lines of the tunnel configuration, from the connect parameters
// "wgPrivateKey", "ipV4", "ipV6", "hostPublicKey", "host" and "port", read in
// that order. Raises the parameters' type errors.
std::string tunnelConfigText(nlohmann::json& params);

// Writes the tunnel configuration to `configPath`, replacing the file whole.
// Returns false, leaving the path as it was, when it cannot be written.
bool writeTunnelConfig(nlohmann::json& params, const std::filesystem::path& configPath);

}  // namespace wghost
