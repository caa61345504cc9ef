/*
 * Tests the connect and disconnect handlers against a scratch directory that holds a tunnel
 * configuration and a status record. The tunnel command runner is replaced by a lambda that
 * records each command line and returns a chosen wait status. Each fixture test starts from an old
 * configuration (mode 0600) and an old record, so any change a handler makes, or fails to make,
 * shows in the files afterwards. Table-driven suites cross every failing wait status with an
 * interface that exists ("lo") or one that does not, and check that the record is kept only while
 * the interface is there. Other tests cover the fixed command lines, the interface lookup and the
 * statuses a real shell returns.
 */
#include "connect.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"
#include "tunnel_commands.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::giveToOtherUser;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// A wait status for a normal exit carries the exit code in its second byte, so exitStatus(1) is
// 256 and exitStatus(127) is 32512.
constexpr int exitStatus(int code) { return code << 8; }
// A shell killed by a signal has that signal's number in the low bits of its wait status, so the
// bare SIGKILL value stands for a killed shell.
constexpr int kKilled = SIGKILL;
// A negative value is neither an exit nor a signal status; the NoShell case checks that it still
// counts as a failure.
constexpr int kNoShell = -1;

// The files every fixture test starts from; tests that expect no change compare against these
// exact texts.
constexpr const char* kOldConfig = "old configuration\n";
// Differs from kRecord in address, nodeAddress and sessionId, so a kept record and a rewritten one
// can be told apart.
constexpr const char* kOldRecord =
    R"({"address":"old","interface":"wg98","nodeAddress":"old","sessionId":1})";
// What connect must both reply with and store for soundParams(): address, nodeAddress and
// sessionId come from the params, while the interface is wg98 rather than the fixture's interface_
// name.
constexpr const char* kRecord =
    R"({"address":"addr","interface":"wg98","nodeAddress":"node","sessionId":7})";

// Every field has the type the handler reads; soundParamsWith derives each faulty set from this
// one by changing a single key.
json soundParams() {
    return json::parse(R"({"wgPrivateKey":"priv","ipV4":"10.8.0.2","ipV6":"fd00::2",
        "hostPublicKey":"pub","host":"vpn.example","port":51820,"address":"addr",
        "sessionId":7,"nodeAddress":"node"})");
}

// Keys, addresses, host and port come from soundParams(), with /32 and /128 masks added;
// ListenPort 52487 matches the "Port: 52487" line that connect logs, and the remaining lines are
// not taken from the params.
std::string expectedConfig() {
    return "[Interface]\nPrivateKey = priv\nListenPort = 52487\n"
           "Address = 10.8.0.2/32, fd00::2/128\nDNS = 10.8.0.1\n[Peer]\nPublicKey = pub\n"
           "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example:51820\nPersistentKeepalive = 15\n";
}

// A configuration and a status file from an earlier connect, and a command
// runner that records what it is asked to run and answers a chosen status.
class TunnelFixture : public testing::Test {
protected:
    // Mode 0600 leaves the configuration a private file of our own, which disconnect accepts; the
    // table cases below change this entry to get their variants.
    void SetUp() override {
        writeFile(config(), kOldConfig);
        fs::permissions(config(), fs::perms(0600));
        writeFile(status(), kOldRecord);
    }

    fs::path config() const { return dir_ / "wg98.conf"; }
    fs::path status() const { return dir_ / "WG_status.json"; }

    // The lambda captures this and writes into the fixture. The configuration is read only at the
    // first command, so configAtRun_ shows whether the file was complete before anything ran.
    CommandRunner runner() {
        return [this](const std::string& commandLine) {
            commands_.push_back(commandLine);
            if (configAtRun_.empty()) {
                configAtRun_ = readFile(config());
            }
            return commandStatus_;
        };
    }

    // log_ is shared, so log lines from several calls in one test accumulate.
    std::string connect(json request) {
        std::ostringstream reply;
        handleConnect(request, reply, log_, config(), status(), interface_, runner());
        return reply.str();
    }

    // A string params value would raise a type error if the handler indexed it with a key, so
    // passing disconnect tests show it does not read params.
    std::string disconnect() {
        json request = {{"type", "disconnect"}, {"params", "ignored"}};
        std::ostringstream reply;
        handleDisconnect(request, reply, config(), status(), interface_, runner());
        return reply.str();
    }

    // symlink_status makes a link at the status path, even a dangling one, count as present;
    // nullopt means nothing at all is there.
    std::optional<std::string> statusContent() const {
        if (!fs::exists(fs::symlink_status(status()))) {
            return std::nullopt;
        }
        return readFile(status());
    }

    ScratchDir dir_;
    std::ostringstream log_;
    std::vector<std::string> commands_;
    std::string configAtRun_;
    // 0 is the wait status of a shell that exited 0, so commands succeed unless a test sets
    // otherwise.
    int commandStatus_ = 0;
    // The tunnel's interface: by default one that exists nowhere.
    std::string interface_ = "wghost-none0";
};


// Down and up run in one bash under pkexec, and the ";" makes the up step run whatever the down
// step returns, so a tunnel left over from an earlier connect is replaced.
std::string upCommand(const fs::path& config) {
    return "pkexec bash -c 'wg-quick down " + config.string() + "; wg-quick up " + config.string() +
           "'";
}

std::string downCommand(const fs::path& config) {
    return "pkexec bash -c 'wg-quick down " + config.string() + "'";
}

// Checks the real helpers against fixed literals, so a change that also crept into the test
// helpers above cannot go unnoticed.
TEST(TunnelCommandLines, AreTheFixedTexts) {
    EXPECT_EQ(tunnelUpCommandLine("/tmp/wg98.conf"),
              "pkexec bash -c 'wg-quick down /tmp/wg98.conf; wg-quick up /tmp/wg98.conf'");
    EXPECT_EQ(tunnelDownCommandLine("/tmp/wg98.conf"),
              "pkexec bash -c 'wg-quick down /tmp/wg98.conf'");
}

using ConnectTest = TunnelFixture;

TEST_F(ConnectTest, WritesConfigRunsUpCommandAndRecordsTheConnection) {
    const std::string reply = connect({{"type", "connect"}, {"params", soundParams()}});

    EXPECT_EQ(reply, std::string(R"({"result":true,"response":)") + kRecord + "}");
    EXPECT_EQ(commands_, std::vector<std::string>{upCommand(config())});
    // configAtRun_ shows the configuration was already written when the command started.
    EXPECT_EQ(configAtRun_, expectedConfig()) << "the configuration is complete before the command";
    EXPECT_EQ(readFile(config()), expectedConfig());
    // The rewritten configuration keeps mode 0600 and is not widened by the write.
    EXPECT_EQ(test::fileMode(config()), 0600U);
    EXPECT_EQ(statusContent(), kRecord);
    // On success the port line is the only log output.
    EXPECT_EQ(log_.str(), "Port: 52487\n");
}

// Names each instance of a table-driven test after its case.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    // Used as the instance suffix in test names, so every case name must be a valid test name
    // without spaces.
    return info.param.name;
}

// A wait status of the command line, and whether the tunnel's interface is
// still there afterwards.
struct CommandCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
    // Handed back by the runner as the result of the command.
    int waitStatus;
};

// Covers each kind of failure: ordinary nonzero exits, 126 and 127 (the shell's codes for a
// program it cannot run or cannot find), a signal kill, and no shell at all.
const CommandCase kFailedCommands[] = {
    {"Exit1", exitStatus(1)},          {"Exit2", exitStatus(2)},
    {"Exit126", exitStatus(126)},      {"Exit127", exitStatus(127)},
    {"Killed", kKilled},               {"NoShell", kNoShell},
};

using CommandAndInterface = std::tuple<CommandCase, bool>;

// For example ("Exit127", true) gives "Exit127InterfaceUp".
std::string commandAndInterfaceName(const testing::TestParamInfo<CommandAndInterface>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "InterfaceUp" : "InterfaceGone");
}

class CommandOutcomeTest : public TunnelFixture,
                           public testing::WithParamInterface<CommandAndInterface> {
protected:
    // The base SetUp must run first, since the files it writes are what the failure cases compare
    // against.
    void SetUp() override {
        TunnelFixture::SetUp();
        commandStatus_ = std::get<0>(GetParam()).waitStatus;
        if (interfaceUp()) {
            interface_ = "lo";  // exists in every network namespace
        }
    }
    bool interfaceUp() const { return std::get<1>(GetParam()); }
};

// Exit statuses cannot tell a refused pkexec from a wg-quick that failed
// after its down step: the record goes with the interface.
using ConnectCommandFailure = CommandOutcomeTest;

// The new configuration is already in place because it is written before the command runs; only
// the record depends on whether the interface is still there.
TEST_P(ConnectCommandFailure, RecordStaysOnlyWhileTheInterfaceExists) {
    EXPECT_EQ(connect({{"type", "connect"}, {"params", soundParams()}}),
              R"({"error":"tunnel command failed"})");
    EXPECT_EQ(commands_.size(), 1U);
    EXPECT_EQ(readFile(config()), expectedConfig());
    EXPECT_EQ(statusContent(), interfaceUp() ? std::optional<std::string>(kOldRecord)
                                             : std::nullopt);
}

// Six statuses times two interface states give twelve instances.
INSTANTIATE_TEST_SUITE_P(Statuses, ConnectCommandFailure,
                         testing::Combine(testing::ValuesIn(kFailedCommands), testing::Bool()),
                         commandAndInterfaceName);

// The interface is the default one that exists nowhere, which would otherwise have the record
// removed; a record owned by another user must survive anyway.
TEST_F(ConnectTest, FailedUpStepLeavesAnotherUsersRecordAlone) {
    if (!giveToOtherUser(status())) {
        GTEST_SKIP() << "cannot give files to another user here";
    }
    commandStatus_ = exitStatus(1);
    EXPECT_EQ(connect({{"type", "connect"}, {"params", soundParams()}}),
              R"({"error":"tunnel command failed"})");
    EXPECT_EQ(statusContent(), kOldRecord);
    // The owner is unchanged as well, so the record was not replaced by a new file with the same
    // content.
    EXPECT_EQ(test::fileOwner(status()), test::kOtherUser);
}

TEST_F(ConnectTest, WithoutParamsDoesNothing) {
    // The second body shows that the "params" key is matched case-sensitively.
    for (const char* text : {R"({"type":"connect"})", R"({"type":"connect","Params":{}})"}) {
        EXPECT_EQ(connect(json::parse(text)), R"({"error":"invalid json, no 'params'"})");
    }
    // Nothing is logged, not even the port, so the params check comes before any other step.
    EXPECT_EQ(log_.str(), "");
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(readFile(config()), kOldConfig);
    EXPECT_EQ(statusContent(), kOldRecord);
}

struct ParamFaultCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const ParamFaultCase& c, std::ostream* os) { *os << c.name; }
    json params;
    int id;
    std::string message;
};

// A discarded value marks a key to remove; any other value replaces the key's value.
json soundParamsWith(const char* key, const json& value) {
    json params = soundParams();
    if (value.is_discarded()) {
        params.erase(key);
    } else {
        params[key] = value;
    }
    return params;
}

// No parsed request can contain a discarded value, so it cannot be mistaken for a real field
// value.
const json kMissing = json(json::value_t::discarded);

class ConnectParamFault : public TunnelFixture,
                          public testing::WithParamInterface<ParamFaultCase> {};

// Type errors escape handleConnect as exceptions; the test then checks that nothing on disk, in
// the reply or among the commands changed.
TEST_P(ConnectParamFault, RaisesBeforeAnythingChanges) {
    json request = {{"type", "connect"}, {"params", GetParam().params}};
    std::ostringstream reply;
    try {
        handleConnect(request, reply, log_, config(), status(), interface_, runner());
        ADD_FAILURE() << "no type error";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, GetParam().id);
        EXPECT_EQ(std::string(error.what()), "[json.exception.type_error." +
                                                 std::to_string(GetParam().id) + "] " +
                                                 GetParam().message);
    }
    EXPECT_EQ(reply.str(), "");
    // The port is logged even here, so logging the port comes before reading the params.
    EXPECT_EQ(log_.str(), "Port: 52487\n");
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(readFile(config()), kOldConfig);
    EXPECT_EQ(statusContent(), kOldRecord);
    // The lookups must not add missing keys to the caller's request, for example as nulls.
    EXPECT_EQ(request["params"], GetParam().params) << "the request itself is not changed";
}

// Id 302 is the library's type mismatch on conversion, and 305 is operator[] with a string key on
// a non-object; NullParams fails like EmptyParams, not like ArrayParams.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectParamFault,
    testing::Values(
        ParamFaultCase{"NullParams", nullptr, 302, "type must be string, but is null"},
        ParamFaultCase{"EmptyParams", json::object(), 302, "type must be string, but is null"},
        ParamFaultCase{"ArrayParams", json::array({1}), 305,
                       "cannot use operator[] with a string argument with array"},
        ParamFaultCase{"StringParams", "p", 305,
                       "cannot use operator[] with a string argument with string"},
        ParamFaultCase{"PrivateKeyNumber", soundParamsWith("wgPrivateKey", 5), 302,
                       "type must be string, but is number"},
        ParamFaultCase{"PortString", soundParamsWith("port", "51820"), 302,
                       "type must be number, but is string"},
        ParamFaultCase{"AddressMissing", soundParamsWith("address", kMissing), 302,
                       "type must be string, but is null"},
        ParamFaultCase{"SessionIdString", soundParamsWith("sessionId", "7"), 302,
                       "type must be number, but is string"},
        ParamFaultCase{"NodeAddressArray", soundParamsWith("nodeAddress", json::array()), 302,
                       "type must be string, but is array"}),
    caseName<ParamFaultCase>);

// A directory at the configuration path makes the write fail; nothing runs, the directory's
// contents are left as they were, and the old record stays.
TEST_F(ConnectTest, ConfigThatCannotBeWrittenRunsNothing) {
    fs::remove(config());
    fs::create_directory(config());
    writeFile(config() / "inside", "kept");

    EXPECT_EQ(connect({{"type", "connect"}, {"params", soundParams()}}),
              R"({"error":"cannot write tunnel configuration"})");
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(readFile(config() / "inside"), "kept");
    EXPECT_EQ(statusContent(), kOldRecord);
}

TEST_F(ConnectTest, AnotherUsersConfigIsNeitherWrittenNorRun) {
    // lchown changes the owner of the entry itself; where this process may not change owners, the
    // test is skipped.
    if (lchown(config().c_str(), test::kOtherUser, test::kOtherUser) != 0) {
        GTEST_SKIP() << "cannot give files to another user here";
    }
    EXPECT_EQ(connect({{"type", "connect"}, {"params", soundParams()}}),
              R"({"error":"cannot write tunnel configuration"})");
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(readFile(config()), kOldConfig);
    EXPECT_EQ(test::fileOwner(config()), test::kOtherUser);
    EXPECT_EQ(statusContent(), kOldRecord);
}

// Failing to store the record does not turn a successful connect into an error; the directory in
// the way is left untouched.
TEST_F(ConnectTest, StatusFileThatCannotBeWrittenStillGivesTheRecord) {
    fs::remove(status());
    fs::create_directory(status());

    EXPECT_EQ(connect({{"type", "connect"}, {"params", soundParams()}}),
              std::string(R"({"result":true,"response":)") + kRecord + "}");
    EXPECT_EQ(commands_.size(), 1U);
    EXPECT_TRUE(fs::is_directory(status()));
}

// Disconnect: what is at the configuration path decides whether the down
// command may run at all.
struct ConfigEntryCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const ConfigEntryCase& c, std::ostream* os) { *os << c.name; }
    // Turns the fixture's private configuration into the entry under test.
    bool (*make)(const fs::path& config);  // false: cannot be made here
    bool runsDown;
};

// fs::permissions throws on failure, so reaching the return means the mode was set.
bool makeModeOf(const fs::path& config, unsigned mode) {
    fs::permissions(config, fs::perms(mode));
    return true;
}

class DisconnectConfigEntry : public TunnelFixture,
                              public testing::WithParamInterface<ConfigEntryCase> {};

// Down runs only on a regular file with a single link that is owned by us and not writable by
// group or others; on refusal the record is also kept.
TEST_P(DisconnectConfigEntry, RunsDownOnlyOnOurOwnPrivateFile) {
    if (!GetParam().make(config())) {
        GTEST_SKIP() << "cannot make this entry here";
    }
    const std::string reply = disconnect();
    if (GetParam().runsDown) {
        EXPECT_EQ(reply, R"({"result":true})");
        EXPECT_EQ(commands_, std::vector<std::string>{downCommand(config())});
        EXPECT_EQ(statusContent(), std::nullopt);
    } else {
        EXPECT_EQ(reply, R"({"error":"unsafe tunnel configuration"})");
        EXPECT_TRUE(commands_.empty());
        EXPECT_EQ(statusContent(), kOldRecord);
    }
}

// 0644 is accepted while 0620 and 0602 are refused, so only the group and other write bits matter.
INSTANTIATE_TEST_SUITE_P(
    Entries, DisconnectConfigEntry,
    testing::Values(ConfigEntryCase{"Private", [](const fs::path&) { return true; }, true},
                    ConfigEntryCase{"ReadableByOthers",
                                    [](const fs::path& c) { return makeModeOf(c, 0644); }, true},
                    ConfigEntryCase{"GroupWritable",
                                    [](const fs::path& c) { return makeModeOf(c, 0620); }, false},
                    ConfigEntryCase{"OthersWritable",
                                    [](const fs::path& c) { return makeModeOf(c, 0602); }, false},
                    ConfigEntryCase{"LinkToOurFile",
                                    [](const fs::path& c) {
                                        // The link points to a file that would pass every check by
                                        // itself, so the refusal can only come from the link.
                                        fs::rename(c, c.string() + ".real");
                                        fs::create_symlink(c.string() + ".real", c);
                                        return true;
                                    },
                                    false},
                    ConfigEntryCase{"DanglingLink",
                                    [](const fs::path& c) {
                                        fs::remove(c);
                                        fs::create_symlink(c.string() + ".nowhere", c);
                                        return true;
                                    },
                                    false},
                    ConfigEntryCase{"Directory",
                                    [](const fs::path& c) {
                                        fs::remove(c);
                                        // Returns false when no directory could be made, and the
                                        // case is then skipped.
                                        return fs::create_directory(c);
                                    },
                                    false},
                    ConfigEntryCase{"Fifo",
                                    [](const fs::path& c) {
                                        fs::remove(c);
                                        return mkfifo(c.c_str(), 0600) == 0;
                                    },
                                    false},
                    ConfigEntryCase{"SecondHardLink",
                                    [](const fs::path& c) {
                                        // The file is still ours and private, but its link count
                                        // is now 2.
                                        fs::create_hard_link(c, c.string() + ".other-name");
                                        return true;
                                    },
                                    false},
                    ConfigEntryCase{"OtherUsersFile",
                                    [](const fs::path& c) { return giveToOtherUser(c); }, false}),
    caseName<ConfigEntryCase>);

using DisconnectTest = TunnelFixture;

// With no configuration nothing can run; the record is still removed, and a second call finds no
// record and still succeeds.
TEST_F(DisconnectTest, WithoutConfigRunsNothingAndRemovesTheRecord) {
    fs::remove(config());
    EXPECT_EQ(disconnect(), R"({"result":true})");
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(statusContent(), std::nullopt);
    EXPECT_EQ(disconnect(), R"({"result":true})") << "a missing record is no error";
}

// Without a configuration the tunnel cannot be taken down, so while the interface exists the reply
// is a failure and the record is kept.
TEST_F(DisconnectTest, WithoutConfigButWithTheInterfaceUpReportsFailure) {
    fs::remove(config());
    interface_ = "lo";  // exists in every network namespace
    EXPECT_EQ(disconnect(), R"({"error":"tunnel command failed"})");
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ(statusContent(), kOldRecord);
}

// The down command runs and the reply is success, but a record owned by another user is neither
// removed nor replaced.
TEST_F(DisconnectTest, LeavesAnotherUsersRecordAloneAndSucceeds) {
    if (!giveToOtherUser(status())) {
        GTEST_SKIP() << "cannot give files to another user here";
    }
    EXPECT_EQ(disconnect(), R"({"result":true})");
    EXPECT_EQ(commands_, std::vector<std::string>{downCommand(config())});
    EXPECT_EQ(statusContent(), kOldRecord);
    EXPECT_EQ(test::fileOwner(status()), test::kOtherUser);
}

TEST(InterfaceExists, FindsOnlyInterfacesOfThisNamespace) {
    EXPECT_TRUE(interfaceExists("lo"));
    EXPECT_FALSE(interfaceExists("wghost-none0"));
    // An empty name never matches an interface.
    EXPECT_FALSE(interfaceExists(""));
}

// With no descriptor left for the lookup's socket nothing is known, and a
// tunnel that may still be up must not be taken for one that is down.
TEST(InterfaceExists, ALookupThatCannotBeMadeCountsAsPresent) {
    // The descriptor limit is lowered in a child process so the test runner keeps its own limit;
    // exit 2 tells a failed setrlimit apart from a wrong answer, which gives 1.
    const test::ChildRun child = test::runInChild([] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            _exit(2);
        }
        _exit(interfaceExists("wghost-none0") ? 0 : 1);
    });
    EXPECT_TRUE(child.exitedWith(0)) << test::describe(child);
}

TEST_F(DisconnectTest, LeavesTheConfigurationInPlace) {
    EXPECT_EQ(disconnect(), R"({"result":true})");
    // Disconnect removes only the record, never the configuration.
    EXPECT_EQ(readFile(config()), kOldConfig);
}

// The link itself is removed and its target keeps its content, so removal does not follow links.
TEST_F(DisconnectTest, RemovesALinkAtTheStatusPathNotItsTarget) {
    writeFile(dir_ / "target", "kept");
    fs::remove(status());
    fs::create_symlink(dir_ / "target", status());
    EXPECT_EQ(disconnect(), R"({"result":true})");
    EXPECT_FALSE(fs::exists(fs::symlink_status(status())));
    EXPECT_EQ(readFile(dir_ / "target"), "kept");
}

// A down command that did not succeed has still done what was asked when
// the interface is gone; while it is there, the tunnel is up and stays so.
using DisconnectCommandFailure = CommandOutcomeTest;

// The down command runs in every case; whether the interface exists afterwards decides both the
// reply and whether the record is removed.
TEST_P(DisconnectCommandFailure, InterfaceDecidesTheReplyAndTheRecord) {
    const std::string reply = disconnect();
    EXPECT_EQ(commands_, std::vector<std::string>{downCommand(config())});
    if (interfaceUp()) {
        EXPECT_EQ(reply, R"({"error":"tunnel command failed"})");
        EXPECT_EQ(statusContent(), kOldRecord);
    } else {
        EXPECT_EQ(reply, R"({"result":true})");
        EXPECT_EQ(statusContent(), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, DisconnectCommandFailure,
                         testing::Combine(testing::ValuesIn(kFailedCommands), testing::Bool()),
                         commandAndInterfaceName);

// Success is taken at its word: wg-quick down has removed the interface.
TEST_F(DisconnectTest, SucceededDownRemovesTheRecordWithoutLookingAtTheInterface) {
    // "lo" still exists, yet a zero status removes the record, so the interface is not checked
    // after success.
    interface_ = "lo";
    EXPECT_EQ(disconnect(), R"({"result":true})");
    EXPECT_EQ(statusContent(), std::nullopt);
}

// The wait statuses above are the ones a real shell produces.
TEST(RunTunnelCommand, ReturnsTheShellsWaitStatus) {
    // These run a real shell: 127 comes from a program that is not found, and kill $$ has the
    // shell kill itself, which gives the bare signal status.
    EXPECT_EQ(runTunnelCommand("exit 0"), exitStatus(0));
    EXPECT_EQ(runTunnelCommand("exit 126"), exitStatus(126));
    EXPECT_EQ(runTunnelCommand("no-such-program-wghost"), exitStatus(127));
    EXPECT_EQ(runTunnelCommand("kill -KILL $$"), kKilled);
    EXPECT_EQ(runTunnelCommand("exit 3"), exitStatus(3));
}

// Only exitStatus(0) counts as success; every entry of kFailedCommands, including the negative
// NoShell status, must count as failure.
TEST(CommandSucceeded, OnlyForAShellThatExitedZero) {
    EXPECT_TRUE(commandSucceeded(exitStatus(0)));
    for (const CommandCase& failed : kFailedCommands) {
        EXPECT_FALSE(commandSucceeded(failed.waitStatus)) << failed.name;
    }
}

}  // namespace
}  // namespace wghost
