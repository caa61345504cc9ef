/*
 * Tests building, writing, reading and removing the status record. buildStatusRecord takes a
 * request's params, and statusRecordText turns the record into compact text with its keys in order
 * and "wg98" as the interface. writeStatusFile stores that text in a file of mode 0600.
 * handleStatus answers a status request from the first line of the file at a path: it sends the
 * line as the response when that line is one JSON object, {"result":false} when nothing stands
 * there, and kInvalid for entries it will not accept. readOwnRecordLine reads that line from a
 * descriptor already open, and removeOwnStatusRecord must not fail while another user's entry
 * comes and goes at the path.
 */
#include "status_record.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <ostream>
#include <string>

#include "child_process.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// The exact text expected for these members, with keys in alphabetical order and no blanks; it
// also serves as a valid record file.
constexpr const char* kRecord =
    R"({"address":"10.0.0.5","interface":"wg98","nodeAddress":"node-1","sessionId":7})";

TEST(StatusRecord, SerialisesTheFourMembersInKeyOrderWithoutBlanks) {
    // "port" is dropped and the given "interface" is replaced by "wg98", which leaves four
    // members.
    json params = json::parse(
        R"({"sessionId":7,"interface":"other","port":"ignored","nodeAddress":"node-1","address":"10.0.0.5"})");
    EXPECT_EQ(statusRecordText(buildStatusRecord(params)), kRecord);
}

TEST(StatusRecord, KeepsNonAsciiTextAsUtf8Bytes) {
    json params = {{"address", "é"}, {"sessionId", 1}, {"nodeAddress", "節點"}};
    EXPECT_EQ(statusRecordText(buildStatusRecord(params)),
              R"({"address":"é","interface":"wg98","nodeAddress":"節點","sessionId":1})");
}

TEST(StatusRecord, SessionIdFollowsTheIntegerReadingWithItsSign) {
    // Each pair is the JSON value given and the sessionId expected: 4294967295 gives -1, 7.9 gives
    // 7, true gives 1, and 1e10 gives -2147483648.
    for (const auto& [text, recorded] :
         {std::pair{"4294967295", "-1"}, std::pair{"7.9", "7"}, std::pair{"true", "1"},
          std::pair{"-2147483648", "-2147483648"}, std::pair{"1e10", "-2147483648"}}) {
        json params = {{"address", "a"}, {"sessionId", json::parse(text)}, {"nodeAddress", "n"}};
        EXPECT_EQ(
            statusRecordText(buildStatusRecord(params)),
            std::string(R"({"address":"a","interface":"wg98","nodeAddress":"n","sessionId":)") +
                recorded + "}")
            << text;
    }
}

TEST(WriteStatusFile, StoresTheRecordTextAloneInAPrivateFile) {
    ScratchDir dir;
    // The old content is longer than the record, so a file written over in place would keep its
    // tail; the expected text shows none of it.
    writeFile(dir / "status.json", std::string(500, 'x') + "\nsecond line\n");
    json params = json::parse(kRecord);
    ASSERT_TRUE(writeStatusFile(buildStatusRecord(params), dir / "status.json"));
    EXPECT_EQ(readFile(dir / "status.json"), kRecord);
    EXPECT_EQ(test::fileMode(dir / "status.json"), 0600U);
}

TEST(WriteStatusFile, LeavesADirectoryAtThePathAlone) {
    ScratchDir dir;
    fs::create_directory(dir / "status.json");
    json params = json::parse(kRecord);
    // A directory at the path makes the write fail, and the directory stays as it is.
    EXPECT_FALSE(writeStatusFile(buildStatusRecord(params), dir / "status.json"));
    EXPECT_TRUE(fs::is_directory(dir / "status.json"));
}

std::string statusReply(const fs::path& statusPath) {
    json request = {{"type", "status"}, {"params", 1}};
    std::ostringstream reply;
    // A reader that waits on the path would hang the run; end it instead.
    alarm(10);
    handleStatus(request, reply, statusPath);
    alarm(0);
    return reply.str();
}

// The reply for an entry that exists but is not accepted as a record.
constexpr const char* kInvalid = R"({"error":"invalid status record"})";

struct FileCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
    std::string content;
    // The whole reply expected, with the first line put verbatim after "response":.
    std::string expected;
};

// A record longer than any one read of the file.
const std::string kLongRecord = R"({"address":")" + std::string(5000, 'a') +
                                R"(","interface":"wg98","nodeAddress":")" +
                                std::string(5000, 'n') + R"(","sessionId":7})";

class StatusOfAFile : public testing::TestWithParam<FileCase> {};

TEST_P(StatusOfAFile, RepliesFromTheFirstLine) {
    ScratchDir dir;
    writeFile(dir / "status.json", GetParam().content);
    EXPECT_EQ(statusReply(dir / "status.json"), GetParam().expected);
}

// Only the first line, up to the first "\n", is looked at, and it goes into the reply verbatim,
// blanks and carriage return included. It must be one whole JSON object, so empty, cut,
// non-object, split or NUL-holding lines and lines with trailing text all give kInvalid. The
// 10,000-byte record shows that reads are joined.
INSTANTIATE_TEST_SUITE_P(
    Contents, StatusOfAFile,
    testing::Values(
        FileCase{"Record", kRecord, std::string(R"({"result":true, "response":)") + kRecord + "}"},
        FileCase{"LongRecordReadWhole", kLongRecord + "\nnext",
                 R"({"result":true, "response":)" + kLongRecord + "}"},
        FileCase{"SeveralLines", "{\"a\":1}\n{\"b\":2}\n",
                 R"({"result":true, "response":{"a":1}})"},
        FileCase{"LaterLinesNotLooked", "{\"a\":1}\nnot json",
                 R"({"result":true, "response":{"a":1}})"},
        FileCase{"CarriageReturnKept", "{\"a\":1}\r\n",
                 "{\"result\":true, \"response\":{\"a\":1}\r}"},
        FileCase{"InnerBlanksKept", "{ \"a\" : 1 }", R"({"result":true, "response":{ "a" : 1 }})"},
        FileCase{"EmptyFile", "", kInvalid}, FileCase{"EmptyFirstLine", "\n{\"a\":1}", kInvalid},
        FileCase{"NotJson", "hello", kInvalid},
        FileCase{"CutShort", R"({"address":"10.0.0.5","inter)", kInvalid},
        FileCase{"Array", "[1,2]", kInvalid}, FileCase{"String", "\"text\"", kInvalid},
        FileCase{"TextAfterObject", "{\"a\":1} x", kInvalid},
        FileCase{"RecordSpreadOverLines", "{\"a\":\n1}", kInvalid},
        // The parser would stop at the NUL and pass the junk after it along.
        FileCase{"NulInFirstLine", std::string(kRecord) + std::string("\0junk\n", 6), kInvalid}),
    [](const testing::TestParamInfo<FileCase>& caseInfo) { return caseInfo.param.name; });

struct EntryCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }
    std::function<bool(const ScratchDir&)> make;  // false: cannot be made here
    std::string expected;
};

// fs::perms(mode) replaces all permission bits with exactly mode; the function always returns
// true, so the case always runs.
bool writeRecordWithMode(const ScratchDir& dir, unsigned mode) {
    writeFile(dir / "status.json", kRecord);
    fs::permissions(dir / "status.json", fs::perms(mode));
    return true;
}

class StatusOfAnEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(StatusOfAnEntry, RepliesWithoutWaitingOrReadingForeignFiles) {
    ScratchDir dir;
    if (!GetParam().make(dir)) {
        GTEST_SKIP() << "cannot make this entry here";
    }
    EXPECT_EQ(statusReply(dir / "status.json"), GetParam().expected);
}

// Absence, a dangling link and a link through a plain file all mean no record and give
// {"result":false}. Any symlink, a second hard link, a directory, a FIFO, another user's file or a
// group- or others-writable file gives kInvalid. Only the 0644 file, readable but not writable by
// others, is accepted.
INSTANTIATE_TEST_SUITE_P(
    Entries, StatusOfAnEntry,
    testing::Values(
        EntryCase{"Absent", [](const ScratchDir&) { return true; }, R"({"result":false})"},
        EntryCase{"DanglingLink",
                  [](const ScratchDir& dir) {
                      fs::create_symlink(dir / "nowhere", dir / "status.json");
                      return true;
                  },
                  R"({"result":false})"},
        EntryCase{"Directory",
                  [](const ScratchDir& dir) { return fs::create_directory(dir / "status.json"); },
                  kInvalid},
        EntryCase{
            "Fifo",
            [](const ScratchDir& dir) { return mkfifo((dir / "status.json").c_str(), 0600) == 0; },
            kInvalid},
        EntryCase{"OtherUsersFile",
                  [](const ScratchDir& dir) {
                      writeFile(dir / "status.json", kRecord);
                      // lchown fails unless run as root; make then returns false and the case is
                      // skipped.
                      return lchown((dir / "status.json").c_str(), test::kOtherUser,
                                    test::kOtherUser) == 0;
                  },
                  kInvalid},
        EntryCase{"LinkToOurRecord",
                  [](const ScratchDir& dir) {
                      writeFile(dir / "ours", kRecord);
                      fs::create_symlink(dir / "ours", dir / "status.json");
                      return true;
                  },
                  kInvalid},
        EntryCase{"SecondHardLink",
                  [](const ScratchDir& dir) {
                      writeFile(dir / "status.json", kRecord);
                      fs::create_hard_link(dir / "status.json", dir / "other-name");
                      return true;
                  },
                  kInvalid},
        EntryCase{"LinkLoop",
                  [](const ScratchDir& dir) {
                      // A relative link to its own name, so resolving it loops.
                      fs::create_symlink("status.json", dir / "status.json");
                      return true;
                  },
                  kInvalid},
        EntryCase{"LinkThroughAFile",
                  [](const ScratchDir& dir) {
                      writeFile(dir / "file", kRecord);
                      // Resolving passes through a plain file as if it were a directory, which
                      // fails the way a missing path does.
                      fs::create_symlink(dir / "file" / "record", dir / "status.json");
                      return true;
                  },
                  R"({"result":false})"},
        EntryCase{"ReadableByOthers",
                  [](const ScratchDir& dir) { return writeRecordWithMode(dir, 0644); },
                  std::string(R"({"result":true, "response":)") + kRecord + "}"},
        EntryCase{"GroupWritable",
                  [](const ScratchDir& dir) { return writeRecordWithMode(dir, 0620); },
                  kInvalid},
        EntryCase{"OthersWritable",
                  [](const ScratchDir& dir) { return writeRecordWithMode(dir, 0602); },
                  kInvalid},
        EntryCase{"LinkToOtherUsersFile",
                  [](const ScratchDir& dir) {
                      writeFile(dir / "theirs", kRecord);
                      fs::create_symlink(dir / "theirs", dir / "status.json");
                      return lchown((dir / "theirs").c_str(), test::kOtherUser, test::kOtherUser) ==
                             0;
                  },
                  kInvalid}),
    [](const testing::TestParamInfo<EntryCase>& caseInfo) { return caseInfo.param.name; });

// An ordinary user cannot open another user's private record at all; that
// is no absence of a record.
TEST(HandleStatus, RecordThatCannotBeOpenedIsInvalid) {
    ScratchDir dir;
    writeFile(dir / "status.json", kRecord);
    fs::permissions(dir / "status.json", fs::perms(0600));
    // Others may search the directory, so another user reaches the path and is refused only when
    // opening the 0600 file.
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    const test::ChildRun child = test::runInChild([&] {
        // The reply goes to stdout, where the parent reads it as child.out; becomeOtherUser fails
        // unless run as root.
        std::fputs(test::becomeOtherUser() ? statusReply(dir / "status.json").c_str()
                                           : "cannot become another user",
                   stdout);
    });
    ASSERT_TRUE(child.exitedWith(0)) << test::describe(child);
    if (child.out == "cannot become another user") {
        GTEST_SKIP() << "only root can run a check as another user";
    }
    // Refused access gives kInvalid, not the {"result":false} of a missing record.
    EXPECT_EQ(child.out, kInvalid);
}

// Another run may remove or replace the record between our open and our
// look at it: what was opened is still a record, not an invalid one.
TEST(ReadOwnRecordLine, RecordRemovedAfterItWasOpened) {
    ScratchDir dir;
    writeFile(dir / "status.json", std::string(kRecord) + "\nnext");
    const int fd = open((dir / "status.json").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The open descriptor still reads the removed file.
    fs::remove(dir / "status.json");
    // Only the first line comes back, without its line end or the "next" after it.
    EXPECT_EQ(readOwnRecordLine(fd), kRecord);
    close(fd);
}

TEST(HandleStatus, FifoFedWithARecordIsNotTrusted) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "status.json").c_str(), 0600), 0);
    // Holding the FIFO open for writing makes its content readable.
    const int writer = open((dir / "status.json").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string record = std::string(kRecord) + "\n";
    ASSERT_EQ(write(writer, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    // A valid record read from a FIFO still gives kInvalid.
    EXPECT_EQ(statusReply(dir / "status.json"), kInvalid);
    close(writer);
}

// Another local user keeps making and removing an entry at the record's path
// in a sticky directory while we remove ours: whatever stands there in
// between is theirs, never an error of ours.
TEST(RemoveOwnStatusRecord, AnotherUsersEntryComingAndGoingIsNoError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can run checks as two other users";
    }
    ScratchDir dir;
    // With the sticky bit, anyone may create entries, but only an entry's owner or the directory's
    // owner may remove it.
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path path = dir / "status.json";
    // A second user, apart from the one the remover becomes.
    const uid_t churnUser = test::kOtherUser + 1;
    const pid_t churner = fork();
    ASSERT_GE(churner, 0);
    if (churner == 0) {
        // The supplementary groups and the group are changed while still root, since after setuid
        // the process may change neither.
        if (setgroups(0, nullptr) == 0 && setgid(churnUser) == 0 && setuid(churnUser) == 0) {
            for (;;) {
                // O_EXCL creates an entry only when nothing stands at the path, and the entry is
                // removed again at once.
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (fd >= 0) {
                    close(fd);
                }
                unlink(path.c_str());
            }
        }
        _exit(1);
    }
    const test::ChildRun remover = test::runInChild([&] {
        int errors = 0;
        // The remover becomes test::kOtherUser; each call that throws counts as a failed removal.
        if (test::becomeOtherUser()) {
            for (int attempt = 0; attempt < 20000; ++attempt) {
                try {
                    removeOwnStatusRecord(path);
                } catch (const fs::filesystem_error&) {
                    ++errors;
                }
            }
        }
        std::printf("%d failed removals", errors);
    });
    // The churner loops forever, so it is killed and reaped once the remover is done.
    kill(churner, SIGKILL);
    waitpid(churner, nullptr, 0);
    ASSERT_TRUE(remover.exitedWith(0)) << test::describe(remover);
    EXPECT_EQ(remover.out, "0 failed removals");
}

}  // namespace
}  // namespace wghost
