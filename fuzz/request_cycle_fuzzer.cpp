// Fuzzes one whole request cycle in process. The input is the host's whole
// standard input. The bytes after the request frame, which the host never
// reads, choose the starting state of its files (first byte) and the wait
// statuses of the commands it runs (one byte each). The commands are only
// recorded; nothing is ever executed. After every input the target checks
// what must hold whatever the request, and aborts when something does not.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_constants.hpp"
#include "request_cycle.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Aborting instead of throwing makes libFuzzer treat the input as a crash. The detail, when given,
// goes on its own indented line under the message.
[[noreturn]] void violated(std::string_view what, std::string_view detail = {}) {
    std::cerr << "invariant broken: " << what;
    if (!detail.empty()) {
        std::cerr << "\n  " << detail;
    }
    std::cerr << std::endl;
    std::abort();
}

// Every check below goes through here, so any failed condition ends the run with `what` as its
// message.
void require(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) {
        violated(what, detail);
    }
}

// ---------------------------------------------------------------- the files

struct HostFiles {
    fs::path dir;
    fs::path config;
    fs::path status;
    fs::path wgBinary;
};

// The scratch directory is made once, on the first call, through a function-local static. Every
// input of the run therefore shares the same four paths, and failing to create the directory
// aborts.
const HostFiles& hostFiles() {
    static const HostFiles files = [] {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string passed by `data()`.
        std::string pattern = (fs::temp_directory_path() / "wghost-fuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            violated("cannot make the scratch directory", pattern);
        }
        // libFuzzer ends with _Exit, so nothing here can remove the directory;
        // scripts/fuzz points TMPDIR at a directory it clears itself.
        const fs::path dir = pattern;
        return HostFiles{dir, dir / "wg98.conf", dir / "WG_status.json", dir / "wg"};
    }();
    return files;
}

enum class EntryKind { absent, file, directory, other };

// A snapshot of one path: its kind and, for a regular file only, its bytes. The defaulted == lets
// the checks compare a before and an after state whole.
struct Entry {
    EntryKind kind = EntryKind::absent;
    std::string content;
    bool operator==(const Entry&) const = default;
};

// lstat, not stat, so a symbolic link counts as `other` instead of being followed. A path that
// lstat cannot read counts as absent.
Entry inspect(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        return {EntryKind::directory, {}};
    }
    if (!S_ISREG(info.st_mode)) {
        return {EntryKind::other, {}};
    }
    std::ifstream in(path, std::ios::binary);
    return {EntryKind::file, std::string(std::istreambuf_iterator<char>(in), {})};
}

// The stream is closed before the check so that a failed final flush also shows in fail(). The
// permissions are set after writing, so the file ends with exactly `mode`.
void writeFile(const fs::path& path, std::string_view content, fs::perms mode) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    require(!out.fail(), "cannot prepare the host's files (is the disk full?)", path.native());
    fs::permissions(path, mode);
}

// Ten lines, each ending in a newline, in the layout isWholeConfig accepts, so an earlier
// configuration that is left untouched also passes as whole.
constexpr std::string_view kEarlierConfig =
    "[Interface]\nPrivateKey = earlier\nListenPort = 52487\nAddress = 10.0.0.2/32, fd00::2/128\n"
    "DNS = 10.8.0.1\n[Peer]\nPublicKey = peer\nAllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = vpn.example:51820\nPersistentKeepalive = 15\n";
// Four members with "interface" set to "wg98", the shape isWholeRecordText accepts. The text has
// no trailing newline.
constexpr std::string_view kEarlierRecord =
    R"({"address":"10.0.0.2","interface":"wg98","nodeAddress":"node-1","sessionId":7})";

constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kGroupWritable = kOwnerOnly | fs::perms::group_read | fs::perms::group_write;

// Bits 0-1: the status file is absent, an earlier record, a line that is not
// an object, or a directory. Bits 2-3: the configuration is absent, an earlier
// one of ours, one that others may write, or a directory. Bit 4: wg exists.
void prepareFiles(std::uint8_t choice) {
    const HostFiles& files = hostFiles();
    // Emptying the directory first keeps one input's leftovers from becoming the next input's
    // starting state, so each run depends only on its own bytes.
    for (const auto& entry : fs::directory_iterator(files.dir)) {
        fs::remove_all(entry.path());
    }
    // Example: choice 0x16 (binary 10110) gives status case 2 (the line that is not an object),
    // configuration case 1 (earlier, owner only) and bit 4 set, so wg exists.
    switch (choice & 3U) {
        case 1: writeFile(files.status, kEarlierRecord, kOwnerOnly); break;
        case 2: writeFile(files.status, "[1,2]\n{}", kOwnerOnly); break;
        case 3: fs::create_directory(files.status); break;
        default: break;
    }
    switch ((choice >> 2) & 3U) {
        case 1: writeFile(files.config, kEarlierConfig, kOwnerOnly); break;
        case 2: writeFile(files.config, kEarlierConfig, kGroupWritable); break;
        case 3: fs::create_directory(files.config); break;
        default: break;
    }
    if ((choice & 16U) != 0) {
        writeFile(files.wgBinary, "", kOwnerOnly);
    }
}

// --------------------------------------------------------- the request sent

// What the host should make of the input: "type" when the frame is whole and
// its body a JSON object with a text "type", and "params" when present.
struct Request {
    std::string type;
    json params;
    std::string_view trailing;  // input bytes after the frame
};

// Counts levels of arrays and objects: a scalar is 0, [] is 1 and [[1]] is 2. Recursion stops at
// `limit`, so the result never exceeds it, and a deeper value is refused without walking the whole
// tree.
std::size_t nestingDepth(const json& value, std::size_t limit) {
    if (!value.is_structured() || limit == 0) {
        return 0;
    }
    std::size_t deepest = 0;
    for (const json& child : value) {
        deepest = std::max(deepest, nestingDepth(child, limit - 1));
    }
    return deepest + 1;
}

// Reads the input as the host should: backslashes dropped, nesting beyond the
// limit refused.
Request decodeRequest(std::string_view input) {
    Request request;
    // With fewer than four bytes there is no length field, so the default Request goes back, with
    // no type and nothing trailing.
    if (input.size() < 4) {
        return request;
    }
    std::uint32_t length = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(input[index]))
                  << (8 * index);
    }
    // An oversized or cut frame also leaves `trailing` empty, so such inputs always start from
    // file choice 0 and every command they run gets status 0.
    if (length > wghost::kMaxRequestLength || input.size() - 4 < length) {
        return request;
    }
    request.trailing = input.substr(4 + length);
    std::string body(input.substr(4, length));
    // Mirrors dispatchRequest, which drops every backslash before it validates or parses.
    std::erase(body, '\\');
    // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
    const json value = json::parse(body, nullptr, false);
    if (value.is_discarded() ||
        nestingDepth(value, wghost::kMaxNestingDepth + 1) > wghost::kMaxNestingDepth) {
        return request;
    }
    if (value.is_object() && value.contains("type") && value["type"].is_string()) {
        request.type = value["type"].get<std::string>();
        if (value.contains("params")) {
            request.params = value["params"];
        }
    }
    return request;
}

bool isNumberOrBoolean(const json& value) {
    return value.is_number() || value.is_boolean();
}

// True only for a connect whose params are an object holding the seven text members as strings,
// and port and sessionId as numbers or booleans. These are the kinds readTextParam and
// readInt32Param accept.
bool isSoundConnect(const Request& request) {
    if (request.type != wghost::kTypeConnect || !request.params.is_object()) {
        return false;
    }
    const json& params = request.params;
    for (const char* key : {"wgPrivateKey", "ipV4", "ipV6", "hostPublicKey", "host", "address",
                            "nodeAddress"}) {
        if (!params.contains(key) || !params[key].is_string()) {
            return false;
        }
    }
    return params.contains("port") && isNumberOrBoolean(params["port"]) &&
           params.contains("sessionId") && isNumberOrBoolean(params["sessionId"]);
}

// ------------------------------------------------------------- the commands

struct CommandLog {
    // Byte 0 of this view chose the files, so the command statuses start at byte 1.
    std::string_view statusChoices;  // one byte per command, in order
    std::vector<std::string> lines;
};

// recordCommand reaches the log only through this pointer, so it is set just around the
// serveOneRequest call and cleared right after it.
CommandLog* currentCommands = nullptr;

// The exact text expected for a connect. recordCommand compares against it to know when wg-quick
// would read the configuration.
std::string upCommandLine() {
    const std::string config = hostFiles().config.native();
    return "pkexec bash -c 'wg-quick down " + config + "; wg-quick up " + config + "'";
}

std::string downCommandLine() {
    return "pkexec bash -c 'wg-quick down " + hostFiles().config.native() + "'";
}

bool isWholeConfig(const Entry& entry);

// Exit 0, exit 1, "cannot execute", "not found", no shell, killed, exit 255.
constexpr std::array<int, 7> kWaitStatuses = {0, 1 << 8, 126 << 8, 127 << 8, -1, 9, 255 << 8};

int recordCommand(const std::string& commandLine) {
    CommandLog& commands = *currentCommands;
    if (commandLine == upCommandLine()) {
        // wg-quick is about to read the configuration: it must be whole.
        require(isWholeConfig(inspect(hostFiles().config)),
                "the tunnel came up on a configuration that is not whole");
    }
    // Example: trailing bytes 05 02 make the first command return kWaitStatuses[2], which is 126
    // << 8. A second command finds no byte and gets 0.
    const std::size_t index = commands.lines.size() + 1;  // byte 0 chose the files
    commands.lines.push_back(commandLine);
    if (index >= commands.statusChoices.size()) {
        return 0;
    }
    const auto choice = static_cast<unsigned char>(commands.statusChoices[index]);
    return kWaitStatuses[choice % kWaitStatuses.size()];
}

// ---------------------------------------------------------- what must hold

std::vector<std::string_view> splitLines(std::string_view text) {
    // A final newline yields no empty last line: "a\nb\n" gives two lines, which the count of ten
    // in isWholeConfig relies on.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Accepts only a file in the ten-line layout of kEarlierConfig. The fixed lines are compared
// exactly, and the key, address, peer key and endpoint lines are checked only by shape. A file
// without a final newline counts as cut.
bool isWholeConfig(const Entry& entry) {
    if (entry.kind != EntryKind::file || !entry.content.ends_with('\n')) {
        return false;
    }
    const std::vector<std::string_view> lines = splitLines(entry.content);
    if (lines.size() != 10) {
        return false;
    }
    const std::string_view address = lines[3];
    return lines[0] == "[Interface]" && lines[1].starts_with("PrivateKey = ") &&
           lines[2] == "ListenPort = 52487" && address.starts_with("Address = ") &&
           address.find("/32, ") != std::string_view::npos && address.ends_with("/128") &&
           lines[4] == "DNS = 10.8.0.1" && lines[5] == "[Peer]" &&
           lines[6].starts_with("PublicKey = ") && lines[7] == "AllowedIPs = 0.0.0.0/0, ::/0" &&
           lines[8].starts_with("Endpoint = ") && lines[8].find(':') != std::string_view::npos &&
           lines[9] == "PersistentKeepalive = 15";
}

bool isWholeRecordText(std::string_view text) {
    // Text that is not a single JSON value parses to a discarded value, which is not an object, so
    // the check fails. An extra or missing member also fails through the size of 4.
    const json record = json::parse(text, nullptr, false);
    return record.is_object() && record.size() == 4 && record.contains("address") &&
           record["address"].is_string() && record.contains("nodeAddress") &&
           record["nodeAddress"].is_string() && record.contains("sessionId") &&
           record["sessionId"].is_number_integer() && record.contains("interface") &&
           record["interface"] == "wg98";
}

// Replies that carry no data. Any of them passes checkReply after the JSON check, with nothing
// more compared.
bool isFixedReply(std::string_view reply) {
    using namespace wghost;
    for (const std::string_view fixed :
         {kReplyTrue, kReplyFalse, kReplyInvalidJson, kReplyNoParams, kReplyInvalidType,
          kReplyJsonException, kReplySystemError, kReplyIncompleteMessage, kReplyMessageTooLong,
          kReplyCannotWriteConfig, kReplyUnsafeConfig, kReplyTunnelCommandFailed,
          kReplyInvalidStatusRecord}) {
        if (reply == fixed) {
            return true;
        }
    }
    return false;
}

// The text between `head` and the closing brace, when `reply` has that form.
std::optional<std::string_view> wrapped(std::string_view reply, std::string_view head) {
    // The length check rules out a reply so short that head and tail overlap, where removing both
    // would cut more than the reply holds.
    if (!reply.starts_with(head) || !reply.ends_with(wghost::kReplyTail) ||
        reply.size() < head.size() + wghost::kReplyTail.size()) {
        return std::nullopt;
    }
    reply.remove_prefix(head.size());
    reply.remove_suffix(wghost::kReplyTail.size());
    return reply;
}

// Demands exactly one frame: bytes beyond the announced length fail just as missing ones do.
std::string unframeReply(const std::string& out) {
    require(out.size() >= 4, "the reply is shorter than its length field", out);
    std::uint32_t length = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[index]))
                  << (8 * index);
    }
    require(out.size() - 4 == length, "stdout holds other than exactly one reply frame", out);
    return out.substr(4);
}

std::string firstLine(const std::string& text) {
    // With no newline, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('\n'));
}

// A connect reply must hold a whole record and, when a status file remains, equal its bytes. A
// status reply must equal the first line of the file as it was before the request.
void checkReply(const std::string& reply, const Entry& statusBefore, const Entry& statusAfter) {
    require(json::accept(reply), "the reply is not JSON", reply);
    if (isFixedReply(reply)) {
        return;
    }
    if (const auto record = wrapped(reply, wghost::kConnectReplyHead)) {
        require(isWholeRecordText(*record), "the connect reply holds no whole record", reply);
        require(statusAfter.kind != EntryKind::file || statusAfter.content == *record,
                "the connect reply and the stored record differ", reply);
        return;
    }
    if (const auto line = wrapped(reply, wghost::kStatusReplyHead)) {
        require(statusBefore.kind == EntryKind::file && *line == firstLine(statusBefore.content),
                "the status reply is not the stored record", reply);
        return;
    }
    violated("the reply is none of the host's replies", reply);
}

// Only the last 400 bytes are shown on failure, since the log also carries the request body.
void checkLog(const std::string& log, const std::string& reply) {
    const std::string lastEntry = std::string(wghost::kLogSent) + reply + "\n";
    require(log.ends_with(lastEntry), "the log does not end with the reply's \"Sent: \" entry",
            log.substr(log.size() > 400 ? log.size() - 400 : 0));
}

// A configuration must end absent, unchanged or whole, and may change only on a sound connect. The
// status file must end absent, unchanged or a whole record, and may change only on a connect or a
// disconnect. The directory may then hold nothing but the three known paths.
void checkFiles(const Request& request, const Entry& configBefore, const Entry& statusBefore) {
    const HostFiles& files = hostFiles();
    const Entry configAfter = inspect(files.config);
    const Entry statusAfter = inspect(files.status);
    require(configAfter.kind == EntryKind::absent || configAfter == configBefore ||
                isWholeConfig(configAfter),
            "the configuration was left cut", configAfter.content);
    require(configAfter == configBefore || isSoundConnect(request),
            "the configuration changed without a sound connect");
    require(statusAfter.kind == EntryKind::absent || statusAfter == statusBefore ||
                (statusAfter.kind == EntryKind::file && isWholeRecordText(statusAfter.content)),
            "the status record was left cut", statusAfter.content);
    require(statusAfter == statusBefore || request.type == wghost::kTypeConnect ||
                request.type == wghost::kTypeDisconnect,
            "the status record changed on a request that does not touch it");

    for (const auto& entry : fs::directory_iterator(files.dir)) {
        const fs::path& path = entry.path();
        require(path == files.config || path == files.status || path == files.wgBinary,
                "a stray file was left behind", path.native());
    }
}

// A sound connect must run exactly the up command unless writing the configuration failed. A
// disconnect may run only the down command, and only when a configuration file was there. Any
// other request runs nothing.
void checkCommands(const Request& request, const std::vector<std::string>& lines,
                   const Entry& configBefore, const std::string& reply) {
    require(lines.size() <= 1, "more than one command ran for one request");
    const bool connect = isSoundConnect(request);
    if (lines.empty()) {
        // A sound connect stops short of wg-quick only when its file cannot be written.
        require(!connect || reply == wghost::kReplyCannotWriteConfig,
                "a sound connect ran no command", reply);
        return;
    }
    if (connect) {
        require(lines.front() == upCommandLine(), "a connect ran another command", lines.front());
        return;
    }
    require(request.type == wghost::kTypeDisconnect,
            "a command ran for a request that is not a sound connect or a disconnect",
            lines.front());
    require(lines.front() == downCommandLine(), "a disconnect ran another command", lines.front());
    require(configBefore.kind == EntryKind::file, "a disconnect ran without a configuration");
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// `bytes` must outlive the stream, since fmemopen reads the buffer in place. This is also why the
// reference is not const.
std::unique_ptr<std::FILE, FileCloser> openInput(std::string& bytes) {
    // fmemopen refuses an empty buffer.
    std::FILE* file = bytes.empty() ? std::fopen("/dev/null", "rb")
                                    : fmemopen(bytes.data(), bytes.size(), "rb");
    require(file != nullptr, "cannot open the input stream");
    return std::unique_ptr<std::FILE, FileCloser>(file);
}

}  // namespace

// Files are prepared and snapshotted before the host runs, and the checks then compare those
// snapshots with the state the request left.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const Request request = decodeRequest(input);
    const std::uint8_t fileChoice =
        request.trailing.empty() ? 0 : static_cast<std::uint8_t>(request.trailing.front());
    prepareFiles(fileChoice);

    const HostFiles& files = hostFiles();
    const Entry configBefore = inspect(files.config);
    const Entry statusBefore = inspect(files.status);

    CommandLog commands{request.trailing, {}};
    currentCommands = &commands;
    std::ostringstream out;
    std::ostringstream log;
    {
        const auto in = openInput(input);
        wghost::serveOneRequest(in.get(), out, log, files.config, files.status, files.wgBinary,
                                recordCommand);
    }
    currentCommands = nullptr;

    const std::string reply = unframeReply(out.str());
    // The status file is inspected again here, after the host has finished, to give the state
    // after the request.
    checkReply(reply, statusBefore, inspect(files.status));
    checkLog(log.str(), reply);
    checkFiles(request, configBefore, statusBefore);
    checkCommands(request, commands.lines, configBefore, reply);
    return 0;
}
