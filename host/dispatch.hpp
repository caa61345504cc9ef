// Decoding a request body and dispatching it by its "type".
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tunnel_commands.hpp"

namespace wghost {

// True when `text`, read as JSON whose strings hold no escapes, opens more
// than `limit` arrays and objects inside one another. Exact for valid JSON.
bool nestsDeeperThan(std::string_view text, std::size_t limit);

// Removes every backslash from `body`, logs whether it is valid JSON, refuses
// it when nested too deep, parses it into `request`, logs it, sets PATH for
// the child processes and calls the handler of its "type". Leaves exactly one
// reply text in `reply`, or lets the JSON library's exception escape.
void dispatchRequest(std::string& body, nlohmann::json& request, std::ostream& reply,
                     std::ostream& log, const std::filesystem::path& configPath,
                     const std::filesystem::path& statusPath,
                     const std::filesystem::path& wgBinaryPath, const CommandRunner& runCommand);

}  // namespace wghost
