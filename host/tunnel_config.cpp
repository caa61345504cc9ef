/*
 * Turns the connect parameters into wg-quick's configuration text and hands the whole text to
 * replaceFilePrivately. tunnelConfigText reads each parameter as it writes its line, so the first
 * parameter of a wrong type raises before any later one is read.
 */
#include "tunnel_config.hpp"

#include <sstream>
#include <utility>

#include "connect_params.hpp"
#include "host_constants.hpp"
#include "private_file.hpp"

namespace wghost {

std::string tunnelConfigText(nlohmann::json& params) {
    // A full tunnel: every IPv4 and IPv6 destination goes to the one peer.
    std::ostringstream text;
    text << "[Interface]\n";
    text << "PrivateKey = " << readTextParam(params, kKeyWgPrivateKey) << '\n';
    text << "ListenPort = " << kListenPort << '\n';
    // A single-host prefix for each family: /32 for the IPv4 address and /128 for the IPv6 one.
    text << "Address = " << readTextParam(params, kKeyIpV4) << "/32, "
         << readTextParam(params, kKeyIpV6) << "/128\n";
    text << "DNS = 10.8.0.1\n";
    text << "[Peer]\n";
    text << "PublicKey = " << readTextParam(params, kKeyHostPublicKey) << '\n';
    text << "AllowedIPs = 0.0.0.0/0, ::/0\n";
    // The port goes through readInt32Param, so a JSON number, including a fractional or boolean
    // one, is written as a 32-bit integer.
    text << "Endpoint = " << readTextParam(params, kKeyHost) << ':'
         << readInt32Param(params, kKeyPort) << '\n';
    text << "PersistentKeepalive = 15\n";
    return std::move(text).str();
}

bool writeTunnelConfig(nlohmann::json& params, const std::filesystem::path& configPath) {
    // The text is built fully before the call, so a parameter type error propagates before the
    // file at configPath is touched.
    return replaceFilePrivately(configPath, tunnelConfigText(params));
}

}  // namespace wghost
