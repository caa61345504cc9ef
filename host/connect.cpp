#include "connect.hpp"

#include "connect_params.hpp"
#include "host_constants.hpp"
#include "status_record.hpp"
#include "tunnel_config.hpp"

namespace wghost {

void handleConnect(nlohmann::json& request, std::ostream& reply, std::ostream& log,
                   const std::filesystem::path& configPath,
                   const std::filesystem::path& statusPath, std::string_view interfaceName,
                   const CommandRunner& runCommand) {
    if (request.find(kKeyParams) == request.end()) {
        reply << kReplyNoParams;
        return;
    }
    log << kLogPort << kListenPort << std::endl;

    nlohmann::json params = request[kKeyParams];
    checkConnectParams(params);

    // Never hand wg-quick a file that is not the one just written.
    if (!writeTunnelConfig(params, configPath)) {
        reply << kReplyCannotWriteConfig;
        return;
    }
    if (!commandSucceeded(runCommand(tunnelUpCommandLine(configPath)))) {
        // The down step may have run before the failure, or nothing at all:
        // the record goes with the interface it describes.
        if (!interfaceExists(interfaceName)) {
            removeOwnStatusRecord(statusPath);
        }
        reply << kReplyTunnelCommandFailed;
        return;
    }
    const nlohmann::json record = buildStatusRecord(params);
    if (!writeStatusFile(record, statusPath)) {
        // The record left at the path describes the session that this one
        // has replaced: status must not report it as the current one.
        removeReplacedRecord(statusPath);
    }
    // The reply still carries the record: it describes the tunnel now up.
    reply << kConnectReplyHead << statusRecordText(record) << kReplyTail;
}

}  // namespace wghost
