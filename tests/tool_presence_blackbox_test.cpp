// "isWgInstalled" and "wgInstall" answered by the real host, whose /usr/bin,
// /usr/local/bin and /tmp are the sandbox's own.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.hpp"
#include "test_support.hpp"

namespace wghost::test {
namespace {

namespace fs = std::filesystem;

// The first four bytes are the little-endian length of the body that follows: {"result":true} is
// 15 characters, hence 0x0F, and {"result":false} is 16, hence 0x10 in the next constant.
const std::string kTrueFrame = std::string("\x0F\0\0\0", 4) + R"({"result":true})";
const std::string kFalseFrame = std::string("\x10\0\0\0", 4) + R"({"result":false})";

// Each test sends framed requests to the built host inside a sandbox and compares the host's whole
// standard output byte for byte.
class ToolPresenceBlackBox : public ::testing::Test {
protected:
    // A skip in SetUp also stops the test body, so no request is sent without a private mount
    // namespace.
    void SetUp() override {
        if (!Sandbox::available()) {
            GTEST_SKIP() << "making a private mount namespace needs root";
        }
    }

    // Runs one request and checks the host's exact output and clean exit.
    void expectReply(const std::string& body, WgBinary wgBinary, const std::string& replyFrame) {
        // wgBinary decides what the sandbox puts at /usr/bin/wg before the host starts, so one
        // request body can be checked against both answers.
        const HostRun run = sandbox.run(frame(body), {.wgBinary = wgBinary});
        EXPECT_TRUE(run.exitedWith(0))
            << "wait status " << run.waitStatus << ", stderr: " << run.err;
        // Exact equality also proves nothing but the one reply frame reached standard output.
        EXPECT_EQ(run.out, replyFrame) << body;
        EXPECT_EQ(run.err, "") << body;
    }

    // Names of every entry in the sandbox's /tmp, for checking that a request created or removed
    // nothing there.
    std::set<std::string> tmpEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(sandbox.tmp())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Built with the fixture, so it exists before SetUp's check runs.
    Sandbox sandbox;
};

TEST_F(ToolPresenceBlackBox, IsWgInstalledAnswersWithExactFrames) {
    expectReply(R"({"type":"isWgInstalled"})", WgBinary::present, kTrueFrame);
    expectReply(R"({"type":"isWgInstalled"})", WgBinary::absent, kFalseFrame);
}

// Any params value, extra members, or "type" not coming first must leave the answer to depend only
// on /usr/bin/wg.
TEST_F(ToolPresenceBlackBox, IsWgInstalledIgnoresOtherMembers) {
    const std::vector<std::string> bodies = {
        R"({"type":"isWgInstalled","params":{"path":"/usr/local/bin/wg"}})",
        R"({"type":"isWgInstalled","params":null})",
        R"({"type":"isWgInstalled","params":[1,2]})",
        R"({"path":"/tmp","type":"isWgInstalled","zzz":true})",
    };
    for (const std::string& body : bodies) {
        expectReply(body, WgBinary::present, kTrueFrame);
        expectReply(body, WgBinary::absent, kFalseFrame);
    }
}

TEST_F(ToolPresenceBlackBox, WgInUsrLocalBinOnlyIsNotInstalled) {
    // If the host ever ran this script, it would append to /tmp/wg-ran, so the file's absence
    // below shows the host neither counted nor ran a wg found only in /usr/local/bin.
    writeFile(sandbox.bin() / "wg", "#!/bin/sh\necho ran >> /tmp/wg-ran\n");
    fs::permissions(sandbox.bin() / "wg", fs::perms::owner_all | fs::perms::group_exec |
                                              fs::perms::group_read | fs::perms::others_exec |
                                              fs::perms::others_read);
    expectReply(R"({"type":"isWgInstalled"})", WgBinary::absent, kFalseFrame);
    EXPECT_FALSE(fs::exists(sandbox.tmpFile("wg-ran")));
}

TEST_F(ToolPresenceBlackBox, UnqueryableWgIsSystemError) {
    // A link loop at /usr/bin/wg makes the presence query fail rather than answer false; the host
    // must still exit 0 with a framed error reply.
    const HostRun run = sandbox.run(frame(R"({"type":"isWgInstalled"})"), {.wgBinary = WgBinary::linkLoop});
    EXPECT_TRUE(run.exitedWith(0)) << "wait status " << run.waitStatus << ", stderr: " << run.err;
    EXPECT_EQ(unframe(run.out), R"({"error":"system error"})");

    // The log entry for the failure must name the queried path and end with the reply line, so
    // nothing is logged after the reply is sent.
    const std::string log = readFile(sandbox.tmpFile("WG_log.txt"));
    const std::size_t entry = log.find("System exception: ");
    ASSERT_NE(entry, std::string::npos) << log;
    const std::string tail = log.substr(entry);
    EXPECT_NE(tail.find("/usr/bin/wg"), std::string::npos) << tail;
    EXPECT_TRUE(tail.ends_with("Sent: {\"error\":\"system error\"}\n")) << tail;
}

TEST_F(ToolPresenceBlackBox, WgInstallRepliesTrueAndTouchesNothing) {
    // The installed pkexec and wg-quick write standin.log when run, so its absence below shows the
    // request ran no command.
    sandbox.installStandIns();
    writeFile(sandbox.tmpFile("wg98.conf"), "[Interface]\n");
    writeFile(sandbox.tmpFile("WG_status.json"), R"({"address":"a"})");
    const std::vector<std::string> bodies = {
        R"({"type":"wgInstall"})",
        R"({"type":"wgInstall","params":{"version":"1.0"}})",
        R"({"type":"wgInstall","params":null})",
        R"({"type":"wgInstall","params":"wg","other":[1]})",
    };
    // Every request carries WgBinary::absent, and each one must still get true.
    for (const std::string& body : bodies) {
        // The reply must not depend on whether the tool is there.
        expectReply(body, WgBinary::absent, kTrueFrame);
    }
    EXPECT_FALSE(fs::exists(sandbox.tmpFile("standin.log"))) << sandbox.standInLog();
    // Only the request log may be added, and the two prepared files must keep their contents.
    EXPECT_EQ(tmpEntries(), (std::set<std::string>{"WG_log.txt", "WG_status.json", "wg98.conf"}));
    EXPECT_EQ(readFile(sandbox.tmpFile("wg98.conf")), "[Interface]\n");
    EXPECT_EQ(readFile(sandbox.tmpFile("WG_status.json")), R"({"address":"a"})");
}

}  // namespace
}  // namespace wghost::test
