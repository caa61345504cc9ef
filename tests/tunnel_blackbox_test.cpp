// The built host serving "connect", "status" and "disconnect" in a sandbox,
// with stand-in pkexec and wg-quick that record how they were started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "sandbox.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::frame;
using test::giveToOtherUser;
using test::HostRun;
using test::readFile;
using test::Sandbox;
using test::unframe;
using test::writeFile;

// Connect parameters for most tests; every value appears again in kConfig or kRecord below.
constexpr const char* kParams =
    R"({"wgPrivateKey":"priv","ipV4":"10.8.0.2","ipV6":"fd00::2","hostPublicKey":"pub",)"
    R"("host":"vpn.example","port":51820,"address":"addr","sessionId":7,"nodeAddress":"node"})";
// The configuration expected from kParams: ipV4 gets /32, ipV6 gets /128, and Endpoint joins host
// and port, while ListenPort, DNS, AllowedIPs and PersistentKeepalive stay fixed whatever the
// parameters hold.
constexpr const char* kConfig =
    "[Interface]\nPrivateKey = priv\nListenPort = 52487\nAddress = 10.8.0.2/32, fd00::2/128\n"
    "DNS = 10.8.0.1\n[Peer]\nPublicKey = pub\nAllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = vpn.example:51820\nPersistentKeepalive = 15\n";
// The stored record keeps only address, nodeAddress and sessionId from the request, adds the
// interface name, and lists keys in alphabetical order.
constexpr const char* kRecord =
    R"({"address":"addr","interface":"wg98","nodeAddress":"node","sessionId":7})";
// Contents written before a request, so a test can tell whether the host rewrote, kept or removed
// each file.
constexpr const char* kOldConfig = "[Interface]\nPrivateKey = old\n";
constexpr const char* kOldRecord =
    R"({"address":"old","interface":"wg98","nodeAddress":"old","sessionId":1})";

// The comparisons are byte-exact, so the space after the first comma in the status reply below
// must be there, and must not be in this one.
constexpr const char* kConnectReply =
    R"({"result":true,"response":{"address":"addr","interface":"wg98","nodeAddress":"node","sessionId":7}})";
constexpr const char* kStatusReply =
    R"({"result":true, "response":{"address":"addr","interface":"wg98","nodeAddress":"node","sessionId":7}})";
constexpr const char* kTrue = R"({"result":true})";
constexpr const char* kFalse = R"({"result":false})";
constexpr const char* kCommandFailed = R"({"error":"tunnel command failed"})";
constexpr const char* kCannotWriteConfig = R"({"error":"cannot write tunnel configuration"})";
constexpr const char* kUnsafeConfig = R"({"error":"unsafe tunnel configuration"})";
constexpr const char* kInvalidRecord = R"({"error":"invalid status record"})";

// What the installed pkexec records about how it was started: the PATH it received, standard input
// from /dev/null, and SIGPIPE and SIGXFSZ at their default dispositions.
constexpr const char* kStandInHead =
    "pkexec PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\npkexec stdin=/dev/null\n"
    "pkexec SIGPIPE=default\npkexec SIGXFSZ=default\n";
// A connect runs one pkexec call whose bash command brings wg98 down and then up, and the wg-quick
// lines must follow in that order.
const std::string kUpLog =
    std::string("pkexec [bash] [-c] [wg-quick down /tmp/wg98.conf; wg-quick up /tmp/wg98.conf]\n") +
    kStandInHead + "wg-quick [down] [/tmp/wg98.conf]\nwg-quick [up] [/tmp/wg98.conf]\n";
// A disconnect runs only the down command through the same pkexec and bash path.
const std::string kDownLog = std::string("pkexec [bash] [-c] [wg-quick down /tmp/wg98.conf]\n") +
                             kStandInHead + "wg-quick [down] [/tmp/wg98.conf]\n";

// params is spliced in as raw text, so a test can pass null, an array, or JSON built by hand.
std::string connectBody(const std::string& params = kParams) {
    return R"({"type":"connect","params":)" + params + "}";
}
const std::string kStatusBody = R"({"type":"status"})";
const std::string kDisconnectBody = R"({"type":"disconnect"})";


class TunnelBlackBox : public testing::Test {
protected:
    // The Sandbox is emplaced only after the check passes, so a skipped test never builds one.
    void SetUp() override {
        if (!Sandbox::available()) {
            GTEST_SKIP() << "needs a private mount namespace, which only root may make here";
        }
        box_.emplace();
        // Every test starts with the recording pkexec and wg-quick in place.
        box_->installStandIns();
    }

    const Sandbox& box() const { return *box_; }
    fs::path config() const { return box().tmpFile("wg98.conf"); }
    fs::path status() const { return box().tmpFile("WG_status.json"); }
    // A file beside the host's own, which links planted there name by its
    // bare name, so that they reach it inside the host's namespace too.
    fs::path victim() const { return box().tmpFile("victim"); }

    // The old configuration gets mode 0600 to match what the host itself writes.
    void placeOldFiles() const {
        writeFile(config(), kOldConfig);
        fs::permissions(config(), fs::perms(0600));
        writeFile(status(), kOldRecord);
    }

    // Sends one request; the host's whole standard output must be one frame,
    // whatever the children printed. A host that waits on a planted entry is
    // killed after a few seconds.
    std::string send(const std::string& body, test::RunOptions options = {}) const {
        // The timeout is forced on every call, overriding any value the caller set.
        options.timeoutSeconds = 10;
        const HostRun run = box().run(frame(body), options);
        EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
        // Kept because send is const; tests read it after a request to see what the children
        // printed.
        lastStderr_ = run.err;
        // A timed-out run has no frame to unpack, so a readable marker is returned for the
        // comparison to fail on.
        return run.timedOut ? "(no reply)" : unframe(run.out);
    }

    void setExitStatus(const char* program, int code) const {
        // Writes a file such as /tmp/wg-quick.status holding "1"; the exit tests use it to choose
        // that program's exit status.
        writeFile(box().tmpFile(std::string(program) + ".status"), std::to_string(code));
    }

    std::optional<std::string> fileAt(const fs::path& path) const {
        // symlink_status looks at the entry itself, so nullopt means nothing at all is at the
        // path, and a link counts as present.
        if (!fs::exists(fs::symlink_status(path))) {
            return std::nullopt;
        }
        return readFile(path);
    }

    std::string requestLog() const { return readFile(box().tmpFile("WG_log.txt")); }

    // Names of every entry in the sandbox's /tmp, for checking that the host created nothing
    // beyond what a test lists.
    std::set<std::string> tmpEntries() const {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(box().tmp())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::optional<Sandbox> box_;
    mutable std::string lastStderr_;
};

TEST_F(TunnelBlackBox, ConnectWritesBothFilesAndRunsTheUpCommand) {
    EXPECT_EQ(send(connectBody()), kConnectReply);

    EXPECT_EQ(readFile(config()), kConfig);
    // Both files must be created with owner read and write only.
    EXPECT_EQ(test::fileMode(config()), 0600U);
    EXPECT_EQ(readFile(status()), kRecord);
    EXPECT_EQ(test::fileMode(status()), 0600U);
    EXPECT_EQ(box().standInLog(), kUpLog);
    // The children's standard output must reach the host's standard error, which keeps the host's
    // own standard output a single frame.
    EXPECT_NE(lastStderr_.find("pkexec junk on stdout"), std::string::npos);
    EXPECT_NE(lastStderr_.find("wg-quick junk on stdout"), std::string::npos);
    // The log entry records the port the host listens on and then the reply it sent.
    EXPECT_NE(requestLog().find("\nPort: 52487\nSent: " + std::string(kConnectReply) + "\n"),
              std::string::npos)
        << requestLog();
    // Nothing else may appear in /tmp, such as a temporary file left behind by a replacement.
    EXPECT_EQ(tmpEntries(),
              (std::set<std::string>{"WG_log.txt", "wg98.conf", "WG_status.json", "standin.log"}));
}

TEST_F(TunnelBlackBox, ConnectStatusDisconnectStatus) {
    // Before any connect there is no record, so status answers false.
    EXPECT_EQ(send(kStatusBody), kFalse);
    EXPECT_EQ(send(connectBody()), kConnectReply);
    EXPECT_EQ(send(kStatusBody), kStatusReply);
    EXPECT_EQ(send(kDisconnectBody), kTrue);
    EXPECT_EQ(box().standInLog(), kUpLog + kDownLog);
    EXPECT_EQ(send(kStatusBody), kFalse);
    // Disconnect removes only the record; the configuration file stays in place.
    EXPECT_EQ(readFile(config()), kConfig) << "disconnect leaves the configuration";
    EXPECT_FALSE(fs::exists(fs::symlink_status(status())));
}

TEST_F(TunnelBlackBox, SecondConnectReplacesBothFilesWhole) {
    EXPECT_EQ(send(connectBody()), kConnectReply);
    // Every value is shorter than in kParams, so any of the old, longer contents left after the
    // new end would show in the comparisons below.
    const std::string shorter =
        R"({"wgPrivateKey":"k","ipV4":"a","ipV6":"b","hostPublicKey":"p","host":"h","port":1,)"
        R"("address":"x","sessionId":2,"nodeAddress":"y"})";
    const std::string record =
        R"({"address":"x","interface":"wg98","nodeAddress":"y","sessionId":2})";
    EXPECT_EQ(send(connectBody(shorter)), R"({"result":true,"response":)" + record + "}");
    EXPECT_EQ(readFile(config()),
              "[Interface]\nPrivateKey = k\nListenPort = 52487\nAddress = a/32, b/128\n"
              "DNS = 10.8.0.1\n[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0, ::/0\n"
              "Endpoint = h:1\nPersistentKeepalive = 15\n");
    EXPECT_EQ(readFile(status()), record);
}

// A number as written in the request text and how the host must write it back in the Endpoint and
// the record.
struct IntegerCase {
    const char* jsonText;
    const char* written;
    friend void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.jsonText; }
};

class TunnelIntegerParams : public TunnelBlackBox,
                            public testing::WithParamInterface<IntegerCase> {};

TEST_P(TunnelIntegerParams, PortAndSessionIdAreReadAs32BitIntegers) {
    // The numbers go into the request text exactly as written in the row.
    const std::string number = GetParam().jsonText;
    // The same number is used for both port and sessionId, so one row checks both conversions.
    const std::string text =
        R"({"wgPrivateKey":"priv","ipV4":"10.8.0.2","ipV6":"fd00::2","hostPublicKey":"pub",)"
        R"("host":"vpn.example","port":)" +
        number + R"(,"address":"addr","sessionId":)" + number + R"(,"nodeAddress":"node"})";
    const std::string record =
        std::string(R"({"address":"addr","interface":"wg98","nodeAddress":"node","sessionId":)") +
        GetParam().written + "}";

    EXPECT_EQ(send(connectBody(text)), R"({"result":true,"response":)" + record + "}");
    EXPECT_NE(readFile(config()).find(std::string("\nEndpoint = vpn.example:") +
                                      GetParam().written + "\n"),
              std::string::npos);
    EXPECT_EQ(readFile(status()), record);
}

// Rows show that fractions are truncated toward zero (51820.9 to 51820, -0.5 to 0), that integers
// wrap to 32 bits (4294967297, which is 2^32 + 1, gives 1, and 2147483648, which is 2^31, gives
// -2147483648), that 70000 is written unchanged with no port range enforced, and that booleans
// give 1 and 0.
INSTANTIATE_TEST_SUITE_P(Rows, TunnelIntegerParams,
                         testing::Values(IntegerCase{"51820.9", "51820"}, IntegerCase{"-0.5", "0"},
                                         IntegerCase{"1e10", "-2147483648"},
                                         IntegerCase{"4294967297", "1"},
                                         IntegerCase{"2147483648", "-2147483648"},
                                         IntegerCase{"-1", "-1"}, IntegerCase{"70000", "70000"},
                                         IntegerCase{"true", "1"}, IntegerCase{"false", "0"}));

struct FaultCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
    // params is the raw params text, and logged is the library message the request log must carry.
    std::string params;
    std::string logged;
};

class TunnelParamFault : public TunnelBlackBox, public testing::WithParamInterface<FaultCase> {};

TEST_P(TunnelParamFault, ChangesNothingAndLogsTheTypeError) {
    // Old files are placed first so the checks below can prove the fault changed neither of them.
    placeOldFiles();
    // Each of these params is well-formed JSON of the wrong shape; the reply must name a JSON
    // exception, and neither file nor any command may be touched.
    EXPECT_EQ(send(connectBody(GetParam().params)), R"({"error":"json exception"})");
    EXPECT_EQ(readFile(config()), kOldConfig);
    EXPECT_EQ(readFile(status()), kOldRecord);
    EXPECT_EQ(box().standInLog(), "");
    // The expected log text runs from the exception line straight into the reply line.
    EXPECT_NE(requestLog().find("\nPort: 52487\nJSON exception: " + GetParam().logged +
                                "Sent: {\"error\":\"json exception\"}\n"),
              std::string::npos)
        << requestLog();
}

// Rebuilds kParams with key set to valueText, or with key removed when valueText is empty. For
// example, port with "51820" yields text starting {"port":"51820","address":... because the member
// is inserted right after the opening brace.
std::string paramsWith(const std::string& key, const std::string& valueText) {
    json params = json::parse(kParams);
    params.erase(key);
    std::string text = params.dump();
    // The comma after the inserted member is valid because params still holds the other members.
    return valueText.empty() ? text : text.insert(1, "\"" + key + "\":" + valueText + ",");
}

// AddressMissing removes the key altogether, so reading it meets null, and the log shows the same
// message as for null params.
INSTANTIATE_TEST_SUITE_P(
    Faults, TunnelParamFault,
    testing::Values(
        FaultCase{
            "NullParams", "null",
            "[json.exception.type_error.302] type must be string, but is null, exception id: 302"},
        FaultCase{"ArrayParams", "[]",
                  "[json.exception.type_error.305] cannot use operator[] with a string argument "
                  "with array, exception id: 305"},
        FaultCase{"PortString", paramsWith("port", "\"51820\""),
                  "[json.exception.type_error.302] type must be number, but is string, exception "
                  "id: 302"},
        FaultCase{
            "AddressMissing", paramsWith("address", ""),
            "[json.exception.type_error.302] type must be string, but is null, exception id: 302"},
        FaultCase{"SessionIdObject", paramsWith("sessionId", "{}"),
                  "[json.exception.type_error.302] type must be number, but is object, exception "
                  "id: 302"},
        FaultCase{"NodeAddressNumber", paramsWith("nodeAddress", "3"),
                  "[json.exception.type_error.302] type must be string, but is number, exception "
                  "id: 302"}),
    [](const testing::TestParamInfo<FaultCase>& caseInfo) { return caseInfo.param.name; });

// A stand-in that exits with a status, and whether the host's network
// namespace holds an interface wg98 meanwhile.
struct ExitCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
    const char* program;
    int code;
};

// Ordinary failures and the statuses 126 and 127 must all count as a failed command.
const ExitCase kFailedExits[] = {
    {"WgQuickExit1", "wg-quick", 1},
    {"PkexecExit126", "pkexec", 126},
    {"PkexecExit127", "pkexec", 127},
    {"WgQuickExit127", "wg-quick", 127},
};

using ExitAndInterface = std::tuple<ExitCase, bool>;

// Names rows such as WgQuickExit1InterfaceUp.
std::string exitAndInterfaceName(const testing::TestParamInfo<ExitAndInterface>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "InterfaceUp" : "InterfaceGone");
}

// Each row pairs one failing exit with whether wg98 exists in the host's network namespace while
// the command runs.
class TunnelCommandExit : public TunnelBlackBox,
                          public testing::WithParamInterface<ExitAndInterface> {
protected:
    std::string sendWithTheExit(const std::string& body) const {
        // Old files come first, so the checks can tell a kept record from one removed or
        // rewritten.
        placeOldFiles();
        setExitStatus(std::get<0>(GetParam()).program, std::get<0>(GetParam()).code);
        return send(body, {.tunnelInterfaceUp = interfaceUp()});
    }
    bool interfaceUp() const { return std::get<1>(GetParam()); }
    // The old record is expected to survive only while the interface is up.
    std::optional<std::string> recordIfKept() const {
        return interfaceUp() ? std::optional<std::string>(kOldRecord) : std::nullopt;
    }
};

using TunnelConnectExit = TunnelCommandExit;

TEST_P(TunnelConnectExit, RecordStaysOnlyWhileTheInterfaceExists) {
    // The configuration is written before the command runs, so it holds the new contents even
    // though the command failed.
    EXPECT_EQ(sendWithTheExit(connectBody()), kCommandFailed);
    EXPECT_EQ(readFile(config()), kConfig);
    // With wg98 gone, a record naming it must not remain, whichever program failed.
    EXPECT_EQ(fileAt(status()), recordIfKept());
}

INSTANTIATE_TEST_SUITE_P(Statuses, TunnelConnectExit,
                         testing::Combine(testing::ValuesIn(kFailedExits), testing::Bool()),
                         exitAndInterfaceName);

using TunnelDisconnectExit = TunnelCommandExit;

TEST_P(TunnelDisconnectExit, InterfaceDecidesTheReplyAndTheRecord) {
    // A disconnect whose command failed is still reported as success when wg98 is gone, since the
    // tunnel is down either way.
    EXPECT_EQ(sendWithTheExit(kDisconnectBody), interfaceUp() ? kCommandFailed : kTrue);
    // Disconnect never rewrites the configuration, whatever the command's outcome.
    EXPECT_EQ(readFile(config()), kOldConfig);
    EXPECT_EQ(fileAt(status()), recordIfKept());
}

INSTANTIATE_TEST_SUITE_P(Statuses, TunnelDisconnectExit,
                         testing::Combine(testing::ValuesIn(kFailedExits), testing::Bool()),
                         exitAndInterfaceName);

TEST_F(TunnelBlackBox, SucceededDisconnectRemovesTheRecord) {
    placeOldFiles();
    // Without a chosen status the recorded programs succeed, so the record is removed and only the
    // down command runs.
    EXPECT_EQ(send(kDisconnectBody), kTrue);
    EXPECT_EQ(box().standInLog(), kDownLog);
    EXPECT_EQ(fileAt(status()), std::nullopt);
}

TEST_F(TunnelBlackBox, DisconnectWithoutConfigRunsNothing) {
    // With no configuration there is nothing to pass to wg-quick, so no command runs; the record
    // is still removed and the reply is true.
    writeFile(status(), kOldRecord);
    EXPECT_EQ(send(kDisconnectBody), kTrue);
    EXPECT_EQ(box().standInLog(), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(status())));
}

// The configuration cleared from /tmp while the tunnel is up: nothing can
// bring wg98 down, and the reply must not say it is down.
TEST_F(TunnelBlackBox, DisconnectWithoutConfigWhileTheInterfaceIsUpFails) {
    EXPECT_EQ(send(connectBody()), kConnectReply);
    fs::remove(config());

    // The log still holds only connect's commands, so this disconnect ran nothing and could not
    // have brought wg98 down.
    EXPECT_EQ(send(kDisconnectBody, {.tunnelInterfaceUp = true}), kCommandFailed);
    EXPECT_EQ(box().standInLog(), kUpLog);
    EXPECT_EQ(readFile(status()), kRecord);
    // The record that survives keeps status reporting the session.
    EXPECT_EQ(send(kStatusBody), kStatusReply);
}

TEST_F(TunnelBlackBox, DisconnectLeavesAnotherUsersRecordAlone) {
    // The first pass plants a regular file, the second a link to victim; placeOldFiles restores
    // the configuration each time.
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "their link" : "their file");
        placeOldFiles();
        fs::remove(status());
        if (link) {
            writeFile(victim(), "victim");
            fs::create_symlink(victim().filename(), status());
        } else {
            writeFile(status(), kOldRecord);
        }
        // Giving the entry away needs root; without it the rest of the pass would not test another
        // user's entry.
        ASSERT_TRUE(giveToOtherUser(status()));

        // The down command still runs on the host's own configuration, and the reply is true.
        EXPECT_EQ(send(kDisconnectBody), kTrue);
        // The entry must not have been removed, replaced or given back to the host's user.
        EXPECT_EQ(test::fileOwner(status()), test::kOtherUser);
        EXPECT_EQ(fs::is_symlink(status()), link);
    }
    // The log is not cleared between passes, so it holds one down command from each.
    EXPECT_EQ(box().standInLog(), kDownLog + kDownLog);
}

// A link at the status path would hand the caller whatever JSON file of the
// host's user it names.
TEST_F(TunnelBlackBox, StatusNeverFollowsALinkToARecord) {
    // A valid record, readable only by the host's user, under a different name.
    writeFile(box().tmpFile("private.json"), kOldRecord);
    fs::permissions(box().tmpFile("private.json"), fs::perms(0600));
    fs::create_symlink("private.json", status());
    // Even a link the host's user planted itself must not be followed to that record.
    EXPECT_EQ(send(kStatusBody), kInvalidRecord) << "our own link";
    // Ownership of the link must not change the answer.
    ASSERT_TRUE(giveToOtherUser(status()));
    EXPECT_EQ(send(kStatusBody), kInvalidRecord) << "another user's link";
}

TEST_F(TunnelBlackBox, ConnectFailureLeavesAnotherUsersRecordAlone) {
    // The record belongs to another user, so unlike the rows in which the host's own record is
    // removed after a failed connect, it must stay as it was.
    placeOldFiles();
    ASSERT_TRUE(giveToOtherUser(status()));
    setExitStatus("wg-quick", 1);
    EXPECT_EQ(send(connectBody()), kCommandFailed);
    EXPECT_EQ(readFile(status()), kOldRecord);
}

// A launcher may start the host with SIGCHLD ignored; the command's exit
// status must still be seen.
TEST_F(TunnelBlackBox, ConnectWorksWhenStartedWithSigchldIgnored) {
    // Both the reply and the recorded commands must match an ordinary run.
    EXPECT_EQ(send(connectBody(), {.sigchldIgnored = true}), kConnectReply);
    EXPECT_EQ(box().standInLog(), kUpLog);
    EXPECT_EQ(send(kDisconnectBody, {.sigchldIgnored = true}), kTrue);
}

// With the tunnel still up, a command line that never started cannot pass
// for one that brought it down or up.
TEST_F(TunnelBlackBox, ShellThatCannotStartIsNeverSuccess) {
    placeOldFiles();
    // The interface is reported up, so removing or rewriting the record would wrongly say the
    // tunnel changed state.
    const test::RunOptions noShell = {.shellNotExecutable = true, .tunnelInterfaceUp = true};
    EXPECT_EQ(send(connectBody(), noShell), kCommandFailed);
    EXPECT_EQ(readFile(status()), kOldRecord);
    EXPECT_EQ(send(kDisconnectBody, noShell), kCommandFailed);
    EXPECT_EQ(readFile(status()), kOldRecord);
    // Neither request got as far as pkexec.
    EXPECT_EQ(box().standInLog(), "");
}

// A connect whose record cannot be stored (a record beyond the file-size
// limit here; a full /tmp alike) must not leave the session it replaced for
// status to report.
TEST_F(TunnelBlackBox, ConnectWhoseRecordCannotBeStoredLeavesNoEarlierSession) {
    EXPECT_EQ(send(connectBody()), kConnectReply);
    // A 3000-byte nodeAddress makes the record larger than the 2048-byte file-size limit used for
    // the second connect.
    const std::string node(3000, 'n');

    const std::string reply = send(connectBody(paramsWith("nodeAddress", '"' + node + '"')),
                                   {.fileSizeLimit = 2048});

    // The reply still carries the full new record even though it could not be stored.
    EXPECT_EQ(reply, R"({"result":true,"response":{"address":"addr","interface":"wg98",)"
                     R"("nodeAddress":")" + node + R"(","sessionId":7}})");
    // The first connect's record must be gone too, so status cannot report the replaced session.
    EXPECT_EQ(fileAt(status()), std::nullopt);
    EXPECT_EQ(send(kStatusBody), kFalse);
}

// Short of descriptors, the host can start no command line and cannot ask
// whether wg98 exists: not knowing is no reason to call the tunnel down.
TEST_F(TunnelBlackBox, DisconnectShortOfDescriptorsKeepsTheRecordWhileTheTunnelMayBeUp) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's type checks need a pipe of their own, which "
                    "the descriptor limit denies them";
#endif
    placeOldFiles();
    // Unable to run the command or to learn whether wg98 exists, the host must report failure
    // rather than remove the record.
    EXPECT_EQ(send(kDisconnectBody, {.tunnelInterfaceUp = true, .descriptorLimit = 4}),
              kCommandFailed);
    EXPECT_EQ(readFile(status()), kOldRecord);
}

TEST_F(TunnelBlackBox, DisconnectRefusesAConfigWithASecondName) {
    placeOldFiles();
    // A hard link made outside /tmp gives the configuration a second name, and its link count
    // rises above one.
    fs::create_hard_link(config(), box().root() / "second-name");
    // The host refuses the file before running any command, and the record stays.
    EXPECT_EQ(send(kDisconnectBody), kUnsafeConfig);
    EXPECT_EQ(readFile(status()), kOldRecord);
    EXPECT_EQ(box().standInLog(), "");
}

// A line of its own in the configuration would run as root through
// wg-quick's hook keys (PostUp and the like). Whatever a string parameter
// holds, the file keeps its ten lines, or nothing is written and nothing runs.
struct LineBreakCase {
    // Shown in test names instead of the raw bytes.
    const char* name;
    // Escape sequences here are decoded by the JSON parser, while raw bytes enter the request text
    // as they are.
    std::string inside;  // the bytes between the string's quotes in the request
    friend void PrintTo(const LineBreakCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelLineBreakInParam : public TunnelBlackBox,
                               public testing::WithParamInterface<LineBreakCase> {};

// Accepts only the exact shape the host writes: ten lines ending with a line feed, the fixed lines
// matching word for word and the parameter lines carrying their key.
bool holdsItsTenLines(const std::string& config) {
    // Built with an explicit length, so the NUL byte is part of the search set and not the end of
    // the literal.
    if (config.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
        return false;
    }
    // getline splits only on line feeds, so any extra line feed appears as an extra line and the
    // count check fails.
    std::vector<std::string> lines;
    std::istringstream in(config);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return config.ends_with('\n') && lines.size() == 10 && lines[0] == "[Interface]" &&
           lines[1].starts_with("PrivateKey = ") && lines[2] == "ListenPort = 52487" &&
           lines[3].starts_with("Address = ") && lines[4] == "DNS = 10.8.0.1" &&
           lines[5] == "[Peer]" && lines[6].starts_with("PublicKey = ") &&
           lines[7] == "AllowedIPs = 0.0.0.0/0, ::/0" && lines[8].starts_with("Endpoint = ") &&
           lines[9] == "PersistentKeepalive = 15";
}

TEST_P(TunnelLineBreakInParam, NeverAddsALineToTheConfiguration) {
    for (const char* key : {"wgPrivateKey", "ipV4", "ipV6", "hostPublicKey", "host", "address",
                            "nodeAddress"}) {
        SCOPED_TRACE(key);
        placeOldFiles();
        // Removing the log means the check below sees only this key's request.
        fs::remove(box().tmpFile("standin.log"));
        json params = json::parse(kParams);
        params[key] = "@VALUE@";
        std::string text = params.dump();
        // The seven-character placeholder is replaced by x, the case's bytes, and "PostUp = id",
        // so a break that got through would put a hook line of its own in the file.
        text.replace(text.find("@VALUE@"), 7, "x" + GetParam().inside + "PostUp = id");

        const std::string reply = send(connectBody(text));

        const std::string written = readFile(config());
        // Unchanged old contents mean the request was refused, so a JSON error reply and no
        // commands must go with it.
        if (written == kOldConfig) {
            EXPECT_EQ(reply, R"({"error":"json exception"})");
            EXPECT_EQ(box().standInLog(), "");
        } else {
            EXPECT_TRUE(holdsItsTenLines(written)) << written;
            EXPECT_EQ(box().standInLog(), kUpLog);
        }
    }
}

// Escaped and raw forms of line feeds, carriage returns, NULs and other control or Unicode
// line-break characters, along with escaped backslash and quote sequences placed right before an n
// or a line feed.
INSTANTIATE_TEST_SUITE_P(
    Forms, TunnelLineBreakInParam,
    testing::Values(LineBreakCase{"EscapedLineFeed", "\\n"},
                    LineBreakCase{"EscapedCarriageReturn", "\\r"},
                    LineBreakCase{"EscapedTab", "\\t"},
                    LineBreakCase{"UnicodeLineFeed", "\\u000a"},
                    LineBreakCase{"UnicodeLineFeedUpper", "\\u000A"},
                    LineBreakCase{"UnicodeCarriageReturn", "\\u000d"},
                    LineBreakCase{"UnicodeNul", "\\u0000"},
                    LineBreakCase{"EscapedBackslashThenN", "\\\\n"},
                    LineBreakCase{"EscapedQuoteThenLineFeed", "\\\"\\n"},
                    LineBreakCase{"RawLineFeed", "\n"},
                    LineBreakCase{"RawCarriageReturn", "\r"},
                    LineBreakCase{"RawCrLf", "\r\n"},
                    LineBreakCase{"RawNul", std::string(1, '\0')},
                    LineBreakCase{"RawVerticalTab", "\v"},
                    LineBreakCase{"RawFormFeed", "\f"},
                    LineBreakCase{"RawUnitSeparator", "\x1f"},
                    LineBreakCase{"RawLineSeparator", "\xe2\x80\xa8"},
                    LineBreakCase{"RawNextLine", "\xc2\x85"}),
    [](const testing::TestParamInfo<LineBreakCase>& caseInfo) { return caseInfo.param.name; });

// Entries that someone else placed at a fixed path before the host ran.
struct PlantedCase {
    // Shown in test names instead of the plant function.
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }
    // Builds the entry at path and returns false when it cannot, such as when it is not root and
    // cannot give an entry to another user; that case is skipped.
    std::function<bool(const fs::path& path, const fs::path& victim)> plant;
    // True only where the host may replace the entry with a regular file of its own.
    bool replaced;  // the host may put its own file there
};

// Another user's file or link and a directory must be left alone, while the host's own link and a
// FIFO may be replaced.
const PlantedCase kPlanted[] = {
    {"OtherUsersFile",
     [](const fs::path& path, const fs::path&) {
         // Contents that differ from anything the host writes.
         writeFile(path, "theirs");
         return giveToOtherUser(path);
     },
     false},
    {"OtherUsersLink",
     [](const fs::path& path, const fs::path& victim) {
         // The link names victim by its bare name, so it resolves beside itself in /tmp inside the
         // host's namespace.
         fs::create_symlink(victim.filename(), path);
         return giveToOtherUser(path);
     },
     false},
    {"Directory",
     [](const fs::path& path, const fs::path&) {
         fs::create_directory(path);
         writeFile(path / "inside", "theirs");
         return true;
     },
     false},
    {"OurLinkToAFile",
     [](const fs::path& path, const fs::path& victim) {
         fs::create_symlink(victim.filename(), path);
         return true;
     },
     true},
    {"Fifo", [](const fs::path& path, const fs::path&) { return mkfifo(path.c_str(), 0666) == 0; },
     true},
};

class TunnelPlantedConfig : public TunnelBlackBox,
                            public testing::WithParamInterface<PlantedCase> {};

TEST_P(TunnelPlantedConfig, ConnectNeverWritesThroughItNorRunsOnIt) {
    writeFile(victim(), "victim");
    writeFile(status(), kOldRecord);
    if (!GetParam().plant(config(), victim())) {
        GTEST_SKIP() << "cannot plant this entry here";
    }
    // Recorded so the test can check the entry's type is unchanged after a refusal.
    const fs::file_status before = fs::symlink_status(config());

    if (GetParam().replaced) {
        EXPECT_EQ(send(connectBody()), kConnectReply);
        // The entry must now be a regular file, so a link was replaced and not written through.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config())));
        EXPECT_EQ(readFile(config()), kConfig);
        EXPECT_EQ(box().standInLog(), kUpLog);
    } else {
        EXPECT_EQ(send(connectBody()), kCannotWriteConfig);
        // The planted entry keeps its type, the record stays, and no command runs on it.
        EXPECT_EQ(fs::symlink_status(config()).type(), before.type());
        EXPECT_EQ(readFile(status()), kOldRecord);
        EXPECT_EQ(box().standInLog(), "");
    }
    // In every row the file the link names must keep its contents.
    EXPECT_EQ(readFile(victim()), "victim");
}

TEST_P(TunnelPlantedConfig, DisconnectRunsNothingOnIt) {
    writeFile(victim(), "victim");
    writeFile(status(), kOldRecord);
    if (!GetParam().plant(config(), victim())) {
        GTEST_SKIP() << "cannot plant this entry here";
    }
    // Disconnect refuses every planted kind, even those a connect may replace.
    EXPECT_EQ(send(kDisconnectBody), kUnsafeConfig);
    EXPECT_EQ(readFile(status()), kOldRecord);
    EXPECT_EQ(box().standInLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Entries, TunnelPlantedConfig, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<PlantedCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

class TunnelPlantedStatus : public TunnelBlackBox,
                            public testing::WithParamInterface<PlantedCase> {};

// Each planted kind must give an invalid-record reply without blocking on a FIFO or following a
// link.
TEST_P(TunnelPlantedStatus, StatusAnswersWithoutWaitingOrTrustingIt) {
    writeFile(victim(), "victim");
    if (!GetParam().plant(status(), victim())) {
        GTEST_SKIP() << "cannot plant this entry here";
    }
    EXPECT_EQ(send(kStatusBody), kInvalidRecord);
}

TEST_P(TunnelPlantedStatus, ConnectStillRepliesWithTheRecord) {
    writeFile(victim(), "victim");
    if (!GetParam().plant(status(), victim())) {
        GTEST_SKIP() << "cannot plant this entry here";
    }
    const fs::file_status before = fs::symlink_status(status());

    // Connect replies with the new record even when it cannot store it at the planted path.
    EXPECT_EQ(send(connectBody()), kConnectReply);
    EXPECT_EQ(readFile(victim()), "victim");
    if (GetParam().replaced) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(status())));
        EXPECT_EQ(readFile(status()), kRecord);
        EXPECT_EQ(send(kStatusBody), kStatusReply);
    } else {
        // A refused entry keeps its type, so status keeps answering invalid record.
        EXPECT_EQ(fs::symlink_status(status()).type(), before.type());
        EXPECT_EQ(send(kStatusBody), kInvalidRecord);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, TunnelPlantedStatus, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<PlantedCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

class TunnelPlantedLog : public TunnelBlackBox, public testing::WithParamInterface<PlantedCase> {};

// A planted request log must neither stop a connect nor be written through.
TEST_P(TunnelPlantedLog, ConnectIsServedAndTheEntryLeftAlone) {
    writeFile(victim(), "victim");
    const fs::path log = box().tmpFile("WG_log.txt");
    if (!GetParam().plant(log, victim())) {
        GTEST_SKIP() << "cannot plant this entry here";
    }
    const fs::file_status before = fs::symlink_status(log);

    EXPECT_EQ(send(connectBody()), kConnectReply);
    EXPECT_EQ(readFile(config()), kConfig);
    // The log entry keeps its type in every row, even in those a connect may replace at the other
    // paths.
    EXPECT_EQ(fs::symlink_status(log).type(), before.type());
    EXPECT_EQ(readFile(victim()), "victim");
}

INSTANTIATE_TEST_SUITE_P(Entries, TunnelPlantedLog, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<PlantedCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

}  // namespace
}  // namespace wghost
