// The "connect" request.
#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tunnel_commands.hpp"

namespace wghost {

// Checks every parameter, writes the tunnel configuration, brings the tunnel
// down and up, records the connection and replies with the record. A faulty
// parameter raises its JSON type error before anything has changed. When the
// command line does not succeed the reply is {"error":"tunnel command failed"},
// and our record stays only while the interface `interfaceName` exists.
void handleConnect(nlohmann::json& request, std::ostream& reply, std::ostream& log,
                   const std::filesystem::path& configPath,
                   const std::filesystem::path& statusPath, std::string_view interfaceName,
                   const CommandRunner& runCommand);

}  // namespace wghost
