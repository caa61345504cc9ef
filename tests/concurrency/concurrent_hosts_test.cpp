// Forty hosts at once, round after round, all sharing one /tmp: connects with
// parameters of their own, status requests and disconnects. Every reply must
// be one whole frame of JSON, and every look at the shared files, during the
// rounds and after them, must find them whole: the configuration one
// connect's ten lines, the status record one connect's record.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "test_support.hpp"

namespace wghost::test {
namespace {

using nlohmann::json;

// Forty hosts per round over twenty rounds means 800 host runs in the first test.
constexpr int kHostsPerRound = 40;
constexpr int kRounds = 20;

enum class Kind { connect, status, disconnect };

struct Call {
    Kind kind = Kind::status;
    std::string body;
    std::string config;  // connect only: the file it must write
    json record;         // connect only: the record it must reply with
};

// Every value is derived from round and index, so each connect writes a configuration and a record
// that no other connect in any round could produce.
Call connectCall(int round, int index) {
    const std::string tag = std::to_string(round) + "-" + std::to_string(index);
    const std::string ipV4 = "10." + std::to_string(round) + "." + std::to_string(index) + ".1";
    const std::string ipV6 = "fd00:" + std::to_string(round) + ":" + std::to_string(index) + "::1";
    const std::string host = "node" + tag + ".example";
    // Ports never collide because index stays below kHostsPerRound: round 2, index 3 gives 50000 +
    // 80 + 3 = 50083.
    const int port = 50000 + round * kHostsPerRound + index;
    // For example, round 2, index 3 gives session 2003; index never reaches 1000, so sessions stay
    // distinct.
    const int sessionId = round * 1000 + index;

    Call call{Kind::connect, {}, {}, {}};
    const json params = {{"wgPrivateKey", "private-" + tag}, {"ipV4", ipV4},
                         {"ipV6", ipV6},                     {"hostPublicKey", "public-" + tag},
                         {"host", host},                     {"port", port},
                         {"address", ipV4},                  {"sessionId", sessionId},
                         {"nodeAddress", host}};
    call.body = json{{"type", "connect"}, {"params", params}}.dump();
    // The exact bytes the host must write for this call, line for line in the order
    // tunnelConfigText emits them.
    call.config = "[Interface]\nPrivateKey = private-" + tag + "\nListenPort = 52487\nAddress = " +
                  ipV4 + "/32, " + ipV6 + "/128\nDNS = 10.8.0.1\n[Peer]\nPublicKey = public-" +
                  tag + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + host + ":" +
                  std::to_string(port) + "\nPersistentKeepalive = 15\n";
    // The record the connect must reply with and leave in the status file: the connect's address,
    // node and session plus the interface name.
    call.record = {{"address", ipV4},
                   {"interface", "wg98"},
                   {"nodeAddress", host},
                   {"sessionId", sessionId}};
    return call;
}

// Three connects in five, one status, one disconnect, started in shuffled order.
std::vector<Call> roundCalls(int round) {
    std::vector<Call> calls;
    for (int index = 0; index < kHostsPerRound; ++index) {
        // Indices 0 and 5 give status, 1 and 6 disconnect, and 2–4 connect, so each round holds 8
        // status calls, 8 disconnects and 24 connects.
        switch (index % 5) {
            case 0: calls.push_back({Kind::status, R"({"type":"status"})", {}, {}}); break;
            case 1: calls.push_back({Kind::disconnect, R"({"type":"disconnect"})", {}, {}}); break;
            default: calls.push_back(connectCall(round, index)); break;
        }
    }
    // Seeding with the round number makes each round's start order differ from the others yet
    // repeat from run to run.
    std::shuffle(calls.begin(), calls.end(), std::mt19937(static_cast<unsigned>(round)));
    return calls;
}

// A file that cannot be opened counts as absent, which is allowed because disconnects remove the
// record.
std::optional<std::string> readIfPresent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything every connect so far may have left in the shared files.
struct Expected {
    std::set<std::string> configs;
    // nlohmann::json provides the ordering std::set needs, so a parsed record is matched by value,
    // not by its text.
    std::set<json> records;

    void add(const std::vector<Call>& calls) {
        for (const Call& call : calls) {
            if (call.kind == Kind::connect) {
                configs.insert(call.config);
                records.insert(call.record);
            }
        }
    }
};

// Workers call add concurrently, so it is guarded by a lock; it keeps the first twenty messages
// but counts every failure.
class Failures {
public:
    void add(std::string failure) {
        const std::lock_guard lock(mutex_);
        if (list_.size() < 20) {
            list_.push_back(std::move(failure));
        }
        ++count_;
    }
    // Reads without taking the lock; both tests call it only after every thread that adds has
    // ended.
    std::string report() const {
        std::ostringstream text;
        text << count_ << " failures";
        for (const std::string& failure : list_) {
            text << "\n  " << failure;
        }
        return text.str();
    }
    bool empty() const { return count_ == 0; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    int count_ = 0;
};

// Either file may be missing at any moment, but whatever is present must equal, byte for byte or
// value for value, something a single connect produced.
void checkSharedFiles(const Sandbox& sandbox, const Expected& expected, Failures& failures) {
    if (const auto config = readIfPresent(sandbox.tmpFile("wg98.conf"))) {
        if (!expected.configs.contains(*config)) {
            failures.add("/tmp/wg98.conf is no connect's whole file:\n" + *config);
        }
    }
    if (const auto record = readIfPresent(sandbox.tmpFile("WG_status.json"))) {
        // Parsing without exceptions turns torn or partial text into a discarded value, which no
        // expected record equals, so it is reported rather than thrown.
        const json parsed = json::parse(*record, nullptr, false);
        if (!expected.records.contains(parsed)) {
            failures.add("/tmp/WG_status.json is no connect's whole record: " + *record);
        }
    }
}

// A temporary file left from a write-then-rename, or any other unknown name, is reported; only the
// four listed names may exist.
void checkNoStrayFiles(const Sandbox& sandbox, Failures& failures) {
    const std::set<std::string> known = {"wg98.conf", "WG_status.json", "WG_log.txt",
                                         "standin.log"};
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.tmp())) {
        if (!known.contains(entry.path().filename().string())) {
            failures.add("left behind in /tmp: " + entry.path().filename().string());
        }
    }
}

// A run passes only if it exited 0, its output unframes into a single frame, that body is JSON,
// and the reply fits the call's kind.
void checkReply(const Call& call, const HostRun& run, const Expected& expected,
                Failures& failures) {
    const std::string context = "request " + call.body + ": ";
    if (!run.exitedWith(0)) {
        failures.add(context + "wait status " + std::to_string(run.waitStatus) + ", stderr " +
                     run.err);
        return;
    }
    std::string body;
    try {
        body = unframe(run.out);
    } catch (const std::exception& error) {
        failures.add(context + error.what());
        return;
    }
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
        failures.add(context + "reply is not JSON: " + body);
        return;
    }
    const json replyFalse = {{"result", false}};
    const json replyTrue = {{"result", true}};
    bool expectedReply = false;
    switch (call.kind) {
        case Kind::connect:
            // A connect must answer with its own record, not with one some concurrent connect
            // wrote.
            expectedReply = reply == json{{"result", true}, {"response", call.record}};
            break;
        case Kind::status:
            // A status may find no record, or any record a connect has produced so far; the size
            // check rejects any extra member.
            expectedReply = reply == replyFalse ||
                            (reply.size() == 2 && reply.contains("result") &&
                             reply["result"] == true &&
                             reply.contains("response") &&
                             expected.records.contains(reply["response"]));
            break;
        case Kind::disconnect:
            expectedReply = reply == replyTrue;
            break;
    }
    if (!expectedReply) {
        failures.add(context + "unexpected reply " + body);
    }
}

// Runs one round's calls all at once; a watcher reads the shared files for as
// long as any host runs.
std::vector<HostRun> runRound(const Sandbox& sandbox, const std::vector<Call>& calls,
                              const Expected& expected, Failures& failures, int& looks) {
    std::vector<HostRun> runs(calls.size());
    // The count is one per host plus the watcher, so no host starts before the watcher is also
    // released.
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()) + 1);
    std::atomic<bool> running = true;
    std::thread watcher([&] {
        start.arrive_and_wait();
        // Only the watcher increments looks, and the caller reads it after join, so a plain int is
        // enough.
        while (running) {
            checkSharedFiles(sandbox, expected, failures);
            ++looks;
        }
    });
    {
        // jthreads join when this block ends, so every host has finished before running is
        // cleared.
        std::vector<std::jthread> hosts;
        for (std::size_t index = 0; index < calls.size(); ++index) {
            hosts.emplace_back([&, index] {
                start.arrive_and_wait();
                try {
                    // Each thread writes only its own slot, and the vector was sized beforehand,
                    // so the slots need no lock.
                    runs[index] = sandbox.run(frame(calls[index].body));
                } catch (const std::exception& error) {
                    failures.add(std::string("cannot run a host: ") + error.what());
                }
            });
        }
    }
    running = false;
    watcher.join();
    return runs;
}

// The log is shared by every run in the sandbox; a missing log counts as zero lines.
std::size_t countSentEntries(const Sandbox& sandbox) {
    std::istringstream log(readIfPresent(sandbox.tmpFile("WG_log.txt")).value_or(""));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with("Sent: ")) {
            ++count;
        }
    }
    return count;
}

TEST(ConcurrentHosts, ManyAtOnceKeepRepliesAndSharedFilesWhole) {
    if (!Sandbox::available()) {
        GTEST_SKIP() << "needs root to make mount namespaces for the host";
    }
    Sandbox sandbox;
    sandbox.installStandIns();
    Expected expected;
    Failures failures;
    int looks = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<Call> calls = roundCalls(round);
        expected.add(calls);
        const std::vector<HostRun> runs = runRound(sandbox, calls, expected, failures, looks);
        for (std::size_t index = 0; index < calls.size(); ++index) {
            checkReply(calls[index], runs[index], expected, failures);
        }
        checkSharedFiles(sandbox, expected, failures);
        checkNoStrayFiles(sandbox, failures);
        ASSERT_TRUE(failures.empty()) << "round " << round << ": " << failures.report();
    }
    // Each run's last entry is its own, whole and on its own line.
    EXPECT_EQ(countSentEntries(sandbox), static_cast<std::size_t>(kRounds) * static_cast<std::size_t>(kHostsPerRound));
    RecordProperty("rounds", kRounds);
    RecordProperty("file_looks", looks);
}

// What connect and disconnect do to the record, as fast as it can be done: a
// new private file renamed over the path, then the path removed. Status runs
// meanwhile open a record that is replaced or removed a moment later, or find
// none: each must answer the record or {"result":false}, never that the
// record is invalid.
void churnRecord(const std::filesystem::path& record, const std::atomic<bool>& running,
                 int& replacements) {
    // checkNoStrayFiles is not called in this test, so the .fresh file it creates beside the
    // record is not reported.
    const std::filesystem::path fresh = record.string() + ".fresh";
    const std::string text = connectCall(0, 0).record.dump();
    while (running) {
        // The record is written with 0600 permissions under a separate name, then renamed into
        // place.
        const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
            // rename replaces the path in one step, so a reader opening it finds the old record,
            // the new one, or nothing, never a half-written file.
            std::filesystem::rename(fresh, record);
            ++replacements;
        }
        // Removed at once, so the record exists only briefly and many status runs find none.
        unlink(record.c_str());
    }
}

TEST(ConcurrentHosts, StatusWhileTheRecordIsReplacedAndRemoved) {
    if (!Sandbox::available()) {
        GTEST_SKIP() << "needs root to make mount namespaces for the host";
    }
    Sandbox sandbox;
    const Call status{Kind::status, R"({"type":"status"})", {}, {}};
    Expected expected;
    expected.records.insert(connectCall(0, 0).record);
    Failures failures;
    std::atomic<bool> running = true;
    // Only the churner writes replacements, and it is read after join, so it needs no atomic.
    int replacements = 0;
    // std::thread copies its arguments, so cref and ref make the churner share the flag and
    // counter instead of copying them.
    std::thread churner(churnRecord, sandbox.tmpFile("WG_status.json"), std::cref(running),
                        std::ref(replacements));
    // Atomic because every host thread may increment it at the same time.
    std::atomic<int> answeredWithARecord = 0;
    // Five waves of forty status runs, each wave joined when its hosts vector leaves scope.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::jthread> hosts;
        for (int index = 0; index < kHostsPerRound; ++index) {
            hosts.emplace_back([&] {
                try {
                    const HostRun run = sandbox.run(frame(status.body));
                    checkReply(status, run, expected, failures);
                    // A reply that carried a record contains "response"; the false reply does not.
                    if (run.out.find("response") != std::string::npos) {
                        ++answeredWithARecord;
                    }
                } catch (const std::exception& error) {
                    failures.add(std::string("cannot run a host: ") + error.what());
                }
            });
        }
    }
    running = false;
    churner.join();
    EXPECT_TRUE(failures.empty()) << failures.report();
    // Guards against a pass where the churn never let a status run see a record, in which case
    // only the false reply would have been tested.
    EXPECT_GT(answeredWithARecord, 0) << "no status run ever found a record";
    RecordProperty("replacements", replacements);
    RecordProperty("answered_with_a_record", answeredWithARecord.load());
}

}  // namespace
}  // namespace wghost::test
