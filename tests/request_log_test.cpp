// Opening the request log: only a plain file of our own is written, and it
// is kept private.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "request_log.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::writeFile;

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// Writes two entries through the log opened at `path`; returns whether it
// could be opened.
bool writeEntries(const fs::path& path, const std::string& first, const std::string& second) {
    const std::unique_ptr<std::streambuf> buffer = openRequestLog(path);
    if (!buffer) {
        return false;
    }
    std::ostream log(buffer.get());
    log << first << std::endl;
    log << second << std::endl;
    return static_cast<bool>(log);
}

class RequestLog : public testing::Test {
protected:
    test::ScratchDir dir;
    fs::path logPath = dir / "WG_log.txt";
};

TEST_F(RequestLog, NewLogIsPrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        fs::remove(logPath);
        {
            const ScopedUmask scoped(mask);
            ASSERT_TRUE(writeEntries(logPath, "Length: 2", "Received: {}"));
        }
        EXPECT_EQ(fileMode(logPath), 0600U);
        EXPECT_EQ(readFile(logPath), "Length: 2\nReceived: {}\n");
    }
}

TEST_F(RequestLog, ExistingContentIsKeptAndAppendedTo) {
    writeFile(logPath, "earlier run\nno line end");
    ASSERT_EQ(chmod(logPath.c_str(), 0600), 0);

    ASSERT_TRUE(writeEntries(logPath, "A", "B"));
    ASSERT_TRUE(writeEntries(logPath, "C", "D"));

    EXPECT_EQ(readFile(logPath), "earlier run\nno line endA\nB\nC\nD\n");
}

TEST_F(RequestLog, EntriesLandAtTheEndWhileAnotherRunAppends) {
    const std::unique_ptr<std::streambuf> buffer = openRequestLog(logPath);
    ASSERT_TRUE(buffer);
    std::ostream log(buffer.get());
    log << "first" << std::endl;
    {
        const int other = open(logPath.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "other\n", 6), 6);
        close(other);
    }
    log << "second" << std::endl;
    EXPECT_EQ(readFile(logPath), "first\nother\nsecond\n");
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Permissions are checked only when a file is opened: whoever opened a log
// that others could read must see none of the later entries.
TEST_F(RequestLog, OurOwnWiderLogIsHandedOverToAPrivateCopy) {
    for (const unsigned mode : {0644U, 0666U, 0777U, 0604U, 0640U, 0620U}) {
        SCOPED_TRACE(mode);
        writeFile(logPath, mode == 0620U ? "" : "kept\n");
        ASSERT_EQ(chmod(logPath.c_str(), static_cast<mode_t>(mode)), 0);
        const ino_t oldInode = inodeOf(logPath);
        const int reader = open(logPath.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);

        ASSERT_TRUE(writeEntries(logPath, "A", "B"));

        EXPECT_EQ(fileMode(logPath), 0600U);
        EXPECT_NE(inodeOf(logPath), oldInode);
        EXPECT_EQ(readFile(logPath), mode == 0620U ? "A\nB\n" : "kept\nA\nB\n");
        EXPECT_EQ(test::readUntilEnd(reader), mode == 0620U ? "" : "kept\n");
        close(reader);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
            << "no temporary file stays behind";
    }
}

TEST_F(RequestLog, PrivateLogIsAppendedToInPlace) {
    writeFile(logPath, "kept\n");
    ASSERT_EQ(chmod(logPath.c_str(), 0200), 0);  // our own read bit is put back
    const ino_t inode = inodeOf(logPath);
    ASSERT_TRUE(writeEntries(logPath, "A", "B"));
    EXPECT_EQ(inodeOf(logPath), inode);
    EXPECT_EQ(fileMode(logPath), 0600U);
    EXPECT_EQ(readFile(logPath), "kept\nA\nB\n");
}

TEST_F(RequestLog, FailedHandOverWritesNoEntryAndKeepsTheOldLog) {
    const std::string earlier(4096, 'e');
    writeFile(logPath, earlier);
    ASSERT_EQ(chmod(logPath.c_str(), 0644), 0);
    const ino_t inode = inodeOf(logPath);

    // The copy cannot be written whole: files may grow to 100 bytes at most.
    const test::ChildRun child = test::runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(3);
        }
        _exit(openRequestLog(logPath) == nullptr ? 0 : 4);
    });

    EXPECT_TRUE(child.exitedWith(0)) << test::describe(child);
    EXPECT_EQ(inodeOf(logPath), inode);
    EXPECT_EQ(fileMode(logPath), 0644U);
    EXPECT_EQ(readFile(logPath), earlier);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file stays behind";
}

TEST_F(RequestLog, LogIsNotInheritedByChildProcesses) {
    const std::unique_ptr<std::streambuf> buffer = openRequestLog(logPath);
    ASSERT_TRUE(buffer);
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != logPath) {
            continue;
        }
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_TRUE(found);
}

// A path at which the log must not be written, and what must be true of
// the directory afterwards.
struct RefusedCase {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& dir)> prepare;
    std::function<void(const fs::path& log, const fs::path& dir)> checkUntouched;
    bool needsRoot = false;  // to give a file away
};

void expectContent(const fs::path& path, const std::string& content) {
    EXPECT_EQ(readFile(path), content) << path;
}

std::vector<RefusedCase> refusedCases() {
    return {
        {"SymlinkToExistingFile",
         [](const fs::path& log, const fs::path& dir) {
             writeFile(dir / "target", "target\n");
             chmod((dir / "target").c_str(), 0644);
             fs::create_symlink(dir / "target", log);
         },
         [](const fs::path&, const fs::path& dir) {
             expectContent(dir / "target", "target\n");
             EXPECT_EQ(fileMode(dir / "target"), 0644U);
         }},
        {"DanglingSymlink",
         [](const fs::path& log, const fs::path& dir) {
             fs::create_symlink(dir / "created-through-link", log);
         },
         [](const fs::path& log, const fs::path& dir) {
             EXPECT_FALSE(fs::exists(dir / "created-through-link"));
             EXPECT_TRUE(fs::is_symlink(log));
         }},
        {"OwnedByAnotherUser",
         [](const fs::path& log, const fs::path&) {
             writeFile(log, "theirs\n");
             ASSERT_EQ(chmod(log.c_str(), 0666), 0);
             ASSERT_EQ(lchown(log.c_str(), test::kOtherUser, test::kOtherUser), 0);
         },
         [](const fs::path& log, const fs::path&) {
             expectContent(log, "theirs\n");
             EXPECT_EQ(fileMode(log), 0666U);
             EXPECT_EQ(test::fileOwner(log), test::kOtherUser);
         },
         true},
        {"SecondHardLink",
         [](const fs::path& log, const fs::path& dir) {
             writeFile(log, "shared\n");
             ASSERT_EQ(chmod(log.c_str(), 0644), 0);
             fs::create_hard_link(log, dir / "other-name");
         },
         [](const fs::path& log, const fs::path& dir) {
             expectContent(dir / "other-name", "shared\n");
             EXPECT_EQ(fileMode(log), 0644U);
         }},
        {"Directory",
         [](const fs::path& log, const fs::path&) { fs::create_directory(log); },
         [](const fs::path& log, const fs::path&) { EXPECT_TRUE(fs::is_empty(log)); }},
        {"FifoWithoutReaderDoesNotBlock",
         [](const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); },
         [](const fs::path& log, const fs::path&) { EXPECT_TRUE(fs::is_fifo(log)); }},
        {"MissingDirectory", [](const fs::path&, const fs::path&) {},
         [](const fs::path&, const fs::path&) {}},
    };
}

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class RequestLogRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(RequestLogRefused, NothingIsWrittenAnywhere) {
    const RefusedCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const test::ScratchDir dir;
    const bool missingDirectory = std::string(c.name) == "MissingDirectory";
    const fs::path log = missingDirectory ? dir / "absent" / "WG_log.txt" : dir / "WG_log.txt";
    c.prepare(log, dir.path());

    EXPECT_EQ(openRequestLog(log), nullptr);

    c.checkUntouched(log, dir.path());
    if (missingDirectory) {
        EXPECT_FALSE(fs::exists(dir / "absent"));
    }
}

INSTANTIATE_TEST_SUITE_P(RequestLog, RequestLogRefused, testing::ValuesIn(refusedCases()),
                         [](const testing::TestParamInfo<RefusedCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace wghost
