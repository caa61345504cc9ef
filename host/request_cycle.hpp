// One run of the host: one request frame in, one reply frame out.
#pragma once

#include <cstdio>
#include <filesystem>
#include <ostream>

#include "tunnel_commands.hpp"

namespace wghost {

// Reads one request frame from `in`, answers it with exactly one reply frame
// on `out` and logs the run to `log`. Every exception raised while the request
// is read or handled is answered: the JSON library's with
// {"error":"json exception"}, any other with {"error":"system error"}.
void serveOneRequest(std::FILE* in, std::ostream& out, std::ostream& log,
                     const std::filesystem::path& configPath,
                     const std::filesystem::path& statusPath,
                     const std::filesystem::path& wgBinaryPath, const CommandRunner& runCommand);

}  // namespace wghost
