/*
 * Turns one request body into exactly one reply. Backslashes are stripped, the text is validated
 * and checked for deep nesting, then parsed, and the handler whose name matches "type" runs. A
 * type that matches no handler gets the invalid-type reply. Every handler receives the same
 * streams and paths, and commands run only through the runner the caller passes in.
 */
#include "dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "connect.hpp"
#include "host_constants.hpp"
#include "status_record.hpp"
#include "tool_presence.hpp"

namespace wghost {

// Because backslashes are already gone, a quote always ends a string, so brackets inside strings
// never count. Example with limit 2: [{"a":"[["}] reaches only depth 2 and passes, while [[[ is
// refused at the third bracket.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (const char byte : text) {
        if (inString) {
            inString = byte != '"';
            continue;
        }
        switch (byte) {
            case '\0':  // the parser stops here too
                return false;
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) {
                    return true;
                }
                break;
            case ']':
            case '}':
                // Clamped at zero so a stray closer in invalid text cannot wrap the unsigned
                // counter.
                depth -= depth > 0 ? 1 : 0;
                break;
            default:
                break;
        }
    }
    return false;
}

void dispatchRequest(std::string& body, nlohmann::json& request, std::ostream& reply,
                     std::ostream& log, const std::filesystem::path& configPath,
                     const std::filesystem::path& statusPath,
                     const std::filesystem::path& wgBinaryPath, const CommandRunner& runCommand) {
    // Removal comes first, so validity, nesting and parsing all judge the stripped text.
    body.erase(std::remove(body.begin(), body.end(), '\\'), body.end());

    const bool valid = nlohmann::json::accept(body);
    log << kLogIsValidJson << std::boolalpha << valid << std::endl;
    // Serialising for the log recurses once per level; refuse deep nesting
    // before a value is built. Invalid text never gets that far.
    if (valid && nestsDeeperThan(body, kMaxNestingDepth)) {
        reply << kReplyInvalidJson;
        return;
    }

    // When `valid` is false this parse throws, and the exception leaves for the caller to handle.
    request = nlohmann::json::parse(body);
    // Nothing reads the body after the parse; a large one need not stay.
    std::string().swap(body);
    log << kLogJson << request << std::endl;

    if (request.find(kKeyType) == request.end()) {
        reply << kReplyInvalidJson;
        return;
    }
    setenv("PATH", std::string(kChildPath).c_str(), 1);

    const std::pair<std::string_view, std::function<void()>> handlers[] = {
        {kTypeConnect,
         [&] {
             handleConnect(request, reply, log, configPath, statusPath, kInterfaceName,
                           runCommand);
         }},
        {kTypeStatus, [&] { handleStatus(request, reply, statusPath); }},
        {kTypeDisconnect,
         [&] {
             handleDisconnect(request, reply, configPath, statusPath, kInterfaceName, runCommand);
         }},
        {kTypeWgInstall, [&] { handleWgInstall(request, reply); }},
        {kTypeIsWgInstalled, [&] { handleIsWgInstalled(request, reply, wgBinaryPath); }},
    };
    // Handlers are tried in table order. The first whose name matches runs and returns, so each
    // request gets one handler at most.
    for (const auto& [type, handler] : handlers) {
        // A "type" that is not a string raises type error 302 here.
        if (request[kKeyType].get<std::string>() == type) {
            handler();
            return;
        }
    }
    reply << kReplyInvalidType;
}

}  // namespace wghost
