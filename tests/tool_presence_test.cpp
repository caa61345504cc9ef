/*
 * Unit tests for isWgBinaryPresent and the isWgInstalled and wgInstall handlers, called in-process
 * on paths inside a fresh scratch directory. A table pairs small arrangement functions, each
 * building one kind of entry, with the expected answer, and one parameterised test runs every row.
 * The error tests show that a link loop or an unsearchable directory raises filesystem_error
 * instead of answering, and the unsearchable case drops to kOtherUser in a forked child when the
 * tests run as root. The handler tests check the exact reply text and that the request object is
 * left unchanged.
 */
#include "tool_presence.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "host_constants.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::writeFile;

// Each arrangement builds one kind of entry under `dir` and returns the path
// the presence test is asked about.
fs::path executableScript(const fs::path& dir) {
    // Owner read, write and execute only.
    writeFile(dir / "wg", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "wg", fs::perms::owner_all);
    return dir / "wg";
}

// Empty and readable by its owner only: presence must not depend on content or on the execute bit.
fs::path emptyNotExecutable(const fs::path& dir) {
    writeFile(dir / "wg", "");
    fs::permissions(dir / "wg", fs::perms::owner_read);
    return dir / "wg";
}

fs::path directory(const fs::path& dir) {
    fs::create_directory(dir / "wg");
    return dir / "wg";
}

fs::path fifo(const fs::path& dir) {
    // A failed mkfifo throws with errno, so the case fails loudly instead of asking about a path
    // that holds nothing.
    if (mkfifo((dir / "wg").c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo");
    }
    return dir / "wg";
}

fs::path linkToFile(const fs::path& dir) {
    writeFile(dir / "wg-real", "");
    // The relative target is resolved against dir, where wg-real was just written.
    fs::create_symlink("wg-real", dir / "wg");
    return dir / "wg";
}

fs::path linkToDirectory(const fs::path& dir) {
    fs::create_directory(dir / "tools");
    fs::create_directory_symlink("tools", dir / "wg");
    return dir / "wg";
}

// No entry is made; the presence test is asked about a path that does not exist.
fs::path nothing(const fs::path& dir) { return dir / "wg"; }

fs::path danglingLink(const fs::path& dir) {
    // The link's target is never created, so following it finds nothing.
    fs::create_symlink("wg-gone", dir / "wg");
    return dir / "wg";
}

fs::path fileWhereDirectoryExpected(const fs::path& dir) {
    // A regular file named bin makes dir/bin/wg a lookup through a non-directory, which must read
    // as absent, not as an error.
    writeFile(dir / "bin", "");
    return dir / "bin" / "wg";
}

fs::path missingDirectory(const fs::path& dir) { return dir / "bin" / "wg"; }

// One row of the table: a display name, the function that builds the entry, and the expected
// answer.
struct PresenceCase {
    const char* name;
    fs::path (*arrange)(const fs::path& dir);
    bool present;
};

// Every kind of entry that exists once links are followed counts as present, whatever its type or
// permissions; only a path that does not resolve counts as absent.
const PresenceCase kPresenceCases[] = {
    {"ExecutableScript", executableScript, true},
    {"EmptyNotExecutable", emptyNotExecutable, true},
    {"Directory", directory, true},
    {"Fifo", fifo, true},
    {"LinkToFile", linkToFile, true},
    {"LinkToDirectory", linkToDirectory, true},
    {"Nothing", nothing, false},
    {"DanglingLink", danglingLink, false},
    {"FileWhereDirectoryExpected", fileWhereDirectoryExpected, false},
    {"MissingDirectory", missingDirectory, false},
};

// Found by argument-dependent lookup, GoogleTest uses this to show a row by its name instead of
// its raw bytes.
void PrintTo(const PresenceCase& presenceCase, std::ostream* out) { *out << presenceCase.name; }

class WgBinaryPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(WgBinaryPresence, CountsAnythingThereWithLinksFollowed) {
    // Each row gets its own scratch directory, so the entries of one arrangement never meet
    // another's.
    const ScratchDir dir;
    const fs::path wg = GetParam().arrange(dir.path());
    EXPECT_EQ(isWgBinaryPresent(wg), GetParam().present);
}

// The name generator gives test names such as
// EntryKinds/WgBinaryPresence.CountsAnythingThereWithLinksFollowed/Fifo.
INSTANTIATE_TEST_SUITE_P(EntryKinds, WgBinaryPresence, ::testing::ValuesIn(kPresenceCases),
                         [](const auto& entry) { return std::string(entry.param.name); });

// wg and wg-b point at each other, so resolving wg never ends; the error must carry ELOOP and the
// path that was asked about.
TEST(WgBinaryPresenceErrors, LinkLoopRaisesWithPathAndCode) {
    const ScratchDir dir;
    fs::create_symlink("wg-b", dir / "wg");
    fs::create_symlink("wg", dir / "wg-b");
    try {
        isWgBinaryPresent(dir / "wg");
        ADD_FAILURE() << "no filesystem_error raised";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(error.path1(), dir / "wg");
    }
}

// What the presence test says about `wg`, as one comparable line.
std::string presenceOutcome(const fs::path& wg) {
    try {
        return isWgBinaryPresent(wg) ? "present" : "absent";
    } catch (const fs::filesystem_error& error) {
        return "error: " + error.code().message();
    }
}

TEST(WgBinaryPresenceErrors, UnsearchableDirectoryRaisesPermissionDenied) {
    const ScratchDir dir;
    // visible lets the child prove it can reach the scratch directory at all before the real
    // query.
    writeFile(dir / "visible", "");
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "wg", "");
    // Replacing the mode removes every execute bit from locked, so no name inside it can be looked
    // up.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_write);
    const std::string denied =
        "error: " + std::make_error_code(std::errc::permission_denied).message();

    // Without root the mode change alone denies the lookup, and the query can run in this process.
    if (geteuid() != 0) {
        EXPECT_EQ(presenceOutcome(dir / "locked" / "wg"), denied);
        return;
    }
    // Root searches any directory, so the query runs as a user without rights
    // to "locked" but with rights to reach the scratch directory itself.
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::add);
    // The child writes exactly one line to standard output: one of two skip reasons, or the
    // outcome of the locked query.
    const test::ChildRun child = test::runInChild([&] {
        if (!test::becomeOtherUser()) {
            std::fputs("cannot drop privileges", stdout);
        } else if (presenceOutcome(dir / "visible") != "present") {
            std::fputs("scratch directory out of reach", stdout);
        } else {
            std::fputs(presenceOutcome(dir / "locked" / "wg").c_str(), stdout);
        }
    });
    ASSERT_TRUE(child.exitedWith(0)) << child.waitStatus << ": " << child.err;
    // Either message means the environment, not the presence test, prevented the check.
    if (child.out == "cannot drop privileges" || child.out == "scratch directory out of reach") {
        GTEST_SKIP() << "an unprivileged user cannot run this case here: " << child.out;
    }
    EXPECT_EQ(child.out, denied);
}

TEST(IsWgInstalledHandler, RepliesFromPresenceAndLeavesRequestAlone) {
    const ScratchDir dir;
    writeFile(dir / "wg", "");
    // One present and one missing path, each paired with the exact reply text expected from the
    // handler.
    const struct {
        fs::path wg;
        std::string_view reply;
    } cases[] = {{dir / "wg", kReplyTrue}, {dir / "missing", kReplyFalse}};
    for (const auto& [wg, expected] : cases) {
        nlohmann::json request = {{"type", "isWgInstalled"}};
        const nlohmann::json original = request;
        std::ostringstream reply;
        handleIsWgInstalled(request, reply, wg);
        EXPECT_EQ(reply.str(), expected) << wg;
        // The handler takes the request by non-const reference, so this checks it was not altered.
        EXPECT_EQ(request, original);
    }
}

TEST(IsWgInstalledHandler, FailedQueryLeavesReplyEmpty) {
    const ScratchDir dir;
    // A link named wg pointing at itself loops, so the query throws and the handler must write no
    // partial reply first.
    fs::create_symlink("wg", dir / "wg");
    nlohmann::json request = {{"type", "isWgInstalled"}};
    std::ostringstream reply;
    EXPECT_THROW(handleIsWgInstalled(request, reply, dir / "wg"), fs::filesystem_error);
    EXPECT_EQ(reply.str(), "");
}

TEST(WgInstallHandler, RepliesTrueAndLeavesRequestAlone) {
    // A request without params, with null params and with an object of params must all get the
    // same true reply.
    const nlohmann::json requests[] = {
        {{"type", "wgInstall"}},
        {{"type", "wgInstall"}, {"params", nullptr}},
        {{"type", "wgInstall"}, {"params", {{"url", "https://example.invalid/wg"}}}},
    };
    for (const nlohmann::json& original : requests) {
        nlohmann::json request = original;
        std::ostringstream reply;
        handleWgInstall(request, reply);
        EXPECT_EQ(reply.str(), kReplyTrue) << original;
        EXPECT_EQ(request, original);
    }
}

}  // namespace
}  // namespace wghost
