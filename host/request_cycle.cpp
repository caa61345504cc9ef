#include "request_cycle.hpp"

#include <exception>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "framing.hpp"
#include "host_constants.hpp"

namespace wghost {

void serveOneRequest(std::FILE* in, std::ostream& out, std::ostream& log,
                     const std::filesystem::path& configPath,
                     const std::filesystem::path& statusPath,
                     const std::filesystem::path& wgBinaryPath, const CommandRunner& runCommand) {
    std::string body;
    std::ostringstream reply;
    nlohmann::json request;

    try {
        const FrameStatus frame = readRequestFrame(in, log, body);
        if (frame != FrameStatus::complete) {
            reply << frameErrorReply(frame);
        } else {
            dispatchRequest(body, request, reply, log, configPath, statusPath, wgBinaryPath,
                            runCommand);
        }
    } catch (const nlohmann::json::exception& error) {
        // Like the next entry, this one ends on the "Sent: " line.
        log << kLogJsonException << error.what() << kLogExceptionId << error.id;
        reply.str("");
        reply << kReplyJsonException;
    } catch (const std::exception& error) {
        // Memory may have run out while the body was read: what it holds is
        // given back before the entry and the reply are made.
        std::string().swap(body);
        log << kLogSystemException << error.what();
        reply.str("");
        reply << kReplySystemError;
    }
    writeReplyFrame(out, reply.view(), log);
}

}  // namespace wghost
