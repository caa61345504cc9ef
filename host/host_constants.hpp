// Every fixed path, text and limit of the host, defined once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wghost {

// Files the host keeps between runs, and the tool it looks for.
inline constexpr std::string_view kRequestLogPath = "/tmp/WG_log.txt";
inline constexpr std::string_view kTunnelConfigPath = "/tmp/wg98.conf";
inline constexpr std::string_view kStatusRecordPath = "/tmp/WG_status.json";
inline constexpr std::string_view kWgBinaryPath = "/usr/bin/wg";

// Mode of every file the host creates: readable and writable by its owner
// only, whatever the umask.
inline constexpr unsigned kPrivateMode = 0600;

// PATH handed to the child processes; their command lines name programs
// without a directory.
inline constexpr std::string_view kChildPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The shell that runs the tunnel command lines.
inline constexpr const char* kShellPath = "/bin/sh";

// The tunnel interface takes its name from the configuration file's name.
inline constexpr std::string_view kInterfaceName = "wg98";
inline constexpr std::uint16_t kListenPort = 52487;

// Requests larger than this are refused unread, and requests nested deeper
// than this are refused before they are parsed. Real requests are well under
// a kilobyte, and a browser takes at most 1 MiB from a host; the bound keeps
// the memory a request can make the host use to a few dozen MiB.
inline constexpr std::uint32_t kMaxRequestLength = 1024U * 1024U;
inline constexpr std::size_t kMaxNestingDepth = 512;

// Request types.
inline constexpr std::string_view kTypeConnect = "connect";
inline constexpr std::string_view kTypeStatus = "status";
inline constexpr std::string_view kTypeDisconnect = "disconnect";
inline constexpr std::string_view kTypeWgInstall = "wgInstall";
inline constexpr std::string_view kTypeIsWgInstalled = "isWgInstalled";

// Replies.
inline constexpr std::string_view kReplyTrue = R"({"result":true})";
inline constexpr std::string_view kReplyFalse = R"({"result":false})";
inline constexpr std::string_view kReplyInvalidJson = R"({"error":"invalid json"})";
inline constexpr std::string_view kReplyNoParams = R"({"error":"invalid json, no 'params'"})";
inline constexpr std::string_view kReplyInvalidType = R"({"error":"invalid type"})";
inline constexpr std::string_view kReplyJsonException = R"({"error":"json exception"})";
inline constexpr std::string_view kReplySystemError = R"({"error":"system error"})";
inline constexpr std::string_view kReplyIncompleteMessage = R"({"error":"incomplete message"})";
inline constexpr std::string_view kReplyMessageTooLong = R"({"error":"message too long"})";
inline constexpr std::string_view kReplyCannotWriteConfig =
    R"({"error":"cannot write tunnel configuration"})";
inline constexpr std::string_view kReplyUnsafeConfig = R"({"error":"unsafe tunnel configuration"})";
inline constexpr std::string_view kReplyTunnelCommandFailed = R"({"error":"tunnel command failed"})";
inline constexpr std::string_view kReplyInvalidStatusRecord = R"({"error":"invalid status record"})";
// The connect reply wraps the status record without a blank after the comma,
// the status reply with one; callers may rely on either form.
inline constexpr std::string_view kConnectReplyHead = R"({"result":true,"response":)";
inline constexpr std::string_view kStatusReplyHead = R"({"result":true, "response":)";
inline constexpr std::string_view kReplyTail = "}";

// Labels of the request log's entries.
inline constexpr std::string_view kLogLength = "Length: ";
inline constexpr std::string_view kLogReceived = "Received: ";
inline constexpr std::string_view kLogIsValidJson = "Is valid json: ";
inline constexpr std::string_view kLogJson = "JSON: ";
inline constexpr std::string_view kLogPort = "Port: ";
inline constexpr std::string_view kLogJsonException = "JSON exception: ";
inline constexpr std::string_view kLogExceptionId = ", exception id: ";
inline constexpr std::string_view kLogSystemException = "System exception: ";
inline constexpr std::string_view kLogSent = "Sent: ";

// Members of a request and of the status record.
inline constexpr const char* kKeyType = "type";
inline constexpr const char* kKeyParams = "params";
inline constexpr const char* kKeyWgPrivateKey = "wgPrivateKey";
inline constexpr const char* kKeyIpV4 = "ipV4";
inline constexpr const char* kKeyIpV6 = "ipV6";
inline constexpr const char* kKeyHostPublicKey = "hostPublicKey";
inline constexpr const char* kKeyHost = "host";
inline constexpr const char* kKeyPort = "port";
inline constexpr const char* kKeyAddress = "address";
inline constexpr const char* kKeySessionId = "sessionId";
inline constexpr const char* kKeyNodeAddress = "nodeAddress";
inline constexpr const char* kKeyInterface = "interface";

// The public host that the local-port probe connects to on port 80.
inline constexpr const char* kProbeAddress = "1.1.1.1";
inline constexpr std::uint16_t kProbePort = 80;

}  // namespace wghost
