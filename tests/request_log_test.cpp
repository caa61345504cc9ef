// Opening the request log: only a plain file of our own is written, and it
// is kept private.
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "private_file.hpp"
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
    // umask returns the mask it replaces, so saved_ holds the mask in force before the test and
    // the destructor puts it back, even when an ASSERT leaves the scope early.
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
    // The buffer lives only for this call, so each call opens the log afresh and closes it on
    // return; tests that call this twice check that a second open appends after the first one's
    // entries.
    const std::unique_ptr<std::streambuf> buffer = openRequestLog(path);
    if (!buffer) {
        return false;
    }
    std::ostream log(buffer.get());
    log << first << std::endl;
    log << second << std::endl;
    // The stream goes bad if the buffer refuses a write, so true means both lines were accepted.
    return static_cast<bool>(log);
}

class RequestLog : public testing::Test {
protected:
    test::ScratchDir dir;
    // Declared after dir, so dir is already built when this initialiser runs; each test gets its
    // own scratch directory and log path.
    fs::path logPath = dir / "WG_log.txt";
};

TEST_F(RequestLog, NewLogIsPrivateWhateverTheUmask) {
    // A mask of 0 removes no bits and 0777 removes even the owner's, yet each pass expects 0600,
    // so the log's mode must not follow the umask.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        // Removing the last pass's log makes every mask create a new file instead of appending to
        // one that is already private.
        fs::remove(logPath);
        {
            // The inner scope restores the umask before the mode and content are checked.
            const ScopedUmask scoped(mask);
            ASSERT_TRUE(writeEntries(logPath, "Length: 2", "Received: {}"));
        }
        EXPECT_EQ(fileMode(logPath), 0600U);
        EXPECT_EQ(readFile(logPath), "Length: 2\nReceived: {}\n");
    }
}

TEST_F(RequestLog, ExistingContentIsKeptAndAppendedTo) {
    // The earlier text has no final line end; the expected result shows the first entry joined
    // straight onto it, with nothing truncated and no line end added.
    writeFile(logPath, "earlier run\nno line end");
    // An owner-only mode marks the log as private, so it is appended to where it stands.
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
        // A second writer appends "other" between the two entries; the expected
        // "first\nother\nsecond\n" shows that "second" goes to the file's current end, not to an
        // offset remembered from the first write, which would have overwritten "other".
        const int other = open(logPath.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "other\n", 6), 6);
        close(other);
    }
    log << "second" << std::endl;
    EXPECT_EQ(readFile(logPath), "first\nother\nsecond\n");
}

TEST_F(RequestLog, UnfinishedLineWaitsForItsLineEnd) {
    std::unique_ptr<std::streambuf> buffer = openRequestLog(logPath);
    ASSERT_TRUE(buffer);
    std::ostream log(buffer.get());
    // A flush in mid-line writes nothing yet: the file stays empty until a line end arrives.
    log << "JSON exception: what, exception id: " << 101 << std::flush;
    EXPECT_EQ(readFile(logPath), "");
    // std::endl completes the line, so both pieces reach the file together as one line.
    log << "Sent: reply" << std::endl;
    EXPECT_EQ(readFile(logPath), "JSON exception: what, exception id: 101Sent: reply\n");
    // Only the text up to the last line end is written; "and an unfinished one" stays held in the
    // buffer.
    log << "one line\nand an unfinished one" << std::flush;
    const std::string whole = "JSON exception: what, exception id: 101Sent: reply\none line\n";
    EXPECT_EQ(readFile(logPath), whole);
    buffer.reset();  // what is left is written as it is
    EXPECT_EQ(readFile(logPath), whole + "and an unfinished one");
}

// The two long lines writer `writer` logs, one of them an exception entry
// that ends on the "Sent: " line; each writer's text is its own letter.
std::string receivedLine(int writer) {
    // Writer 0 gets 40,000 'a' and writer 11 gets 51,000 'l'; the lengths and letters differ per
    // writer, so a line torn and mixed with another writer's text matches no expected line.
    const auto length = static_cast<std::size_t>(40'000 + 1'000 * writer);
    return "Received: {\"pad\":\"" + std::string(length, static_cast<char>('a' + writer)) + "\"}";
}
// The line holds 20,000 copies of the writer's capital letter, followed on the same line by the
// reply, because the exception entry has no line end of its own.
std::string exceptionLine(int writer) {
    return "JSON exception: " + std::string(20'000, static_cast<char>('A' + writer)) +
           ", exception id: 101Sent: {\"error\":\"json exception\"}";
}

// A long line's ends and length, for a failure message.
std::string sketch(const std::string& line) {
    // A line of up to 120 bytes is shown whole; a 41,000-byte line shows as its first 60 bytes,
    // "...(41000 bytes)...", and its last 60 bytes.
    if (line.size() <= 120) {
        return line;
    }
    return line.substr(0, 60) + "...(" + std::to_string(line.size()) + " bytes)..." +
           line.substr(line.size() - 60);
}

bool writeLongEntries(const fs::path& path, int writer, int entries) {
    const std::unique_ptr<std::streambuf> buffer = openRequestLog(path);
    if (!buffer) {
        return false;
    }
    std::ostream log(buffer.get());
    const std::string received = receivedLine(writer);
    const std::string exception = exceptionLine(writer);
    // Offset 16 skips "JSON exception: " and takes the 20,000 letters, so the pieces written below
    // rebuild exceptionLine(writer) exactly.
    const std::string what = exception.substr(16, 20'000);
    for (int entry = 0; entry < entries; ++entry) {
        log << received << std::endl;
        // The entry is written in pieces, with the number on its own, and only ends with the next
        // statement's std::endl; the whole line must still reach the file in one piece.
        log << "JSON exception: " << what << ", exception id: " << 101;
        log << "Sent: {\"error\":\"json exception\"}" << std::endl;
    }
    return static_cast<bool>(log);
}

// An extension that polls status while it connects runs hosts at once: their
// entries may alternate, but each line must be one entry, whole.
TEST_F(RequestLog, LongEntriesOfRunsAtOnceStayWholeLines) {
    // 12 writers times 30 entries times 2 lines gives 720 lines: 24 distinct lines, 30 times each.
    constexpr int kWriters = 12;
    constexpr int kEntries = 30;
    // Creating the log private beforehand lets every writer append to the same file; a log that
    // others could use would be handed over to a new copy instead.
    writeFile(logPath, "");
    ASSERT_EQ(chmod(logPath.c_str(), 0600), 0);
    // The children block reading this pipe; when the parent closes its write end, every read sees
    // end of file together and all writers start at once.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    // Flushed so that no buffered stdio output is copied into the children and printed twice.
    std::fflush(nullptr);
    std::vector<pid_t> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = fork();
        if (child < 0) {
            // Forking stops at the first failure; the count is checked only after the children
            // already started have been waited for.
            break;
        }
        if (child == 0) {
            // Each child drops its own write end, or its read would never see end of file.
            close(start[1]);
            char byte = 0;
            // Retried only when a signal interrupts; end of file or any other result starts the
            // writes.
            while (read(start[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // _exit leaves without running the copied test framework's exit handlers; status 0
            // means every write was accepted.
            _exit(writeLongEntries(logPath, writer, kEntries) ? 0 : 1);
        }
        writers.push_back(child);
    }
    close(start[0]);
    close(start[1]);  // every writer starts now
    for (const pid_t child : writers) {
        int status = -1;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    ASSERT_EQ(writers.size(), static_cast<std::size_t>(kWriters)) << "fork failed";

    // Maps each whole line to how many more times it may appear.
    std::map<std::string, int> expected;
    for (int writer = 0; writer < kWriters; ++writer) {
        expected[receivedLine(writer)] = kEntries;
        expected[exceptionLine(writer)] = kEntries;
    }
    const std::string content = readFile(logPath);
    // Every entry ends with std::endl, so text after the last line end would be a partial write.
    EXPECT_TRUE(content.ends_with('\n'));
    std::istringstream lines(content);
    int torn = 0;
    std::string firstTorn;
    for (std::string line; std::getline(lines, line);) {
        const auto found = expected.find(line);
        // A line counts only while its count is above zero, so fragments and extra copies both
        // count as torn; only the first is sketched, to keep the message short.
        if (found != expected.end() && found->second > 0) {
            --found->second;
        } else if (torn++ == 0) {
            firstTorn = sketch(line);
        }
    }
    EXPECT_EQ(torn, 0) << "first torn line: " << firstTorn;
    int missing = 0;
    // Counts left above zero are lines that never appeared whole.
    for (const auto& entry : expected) {
        missing += entry.second;
    }
    EXPECT_EQ(missing, 0) << "whole lines missing";
}

// A log that others may write can grow while it is copied: the copy takes
// what was there when the log was looked at, and no more.
TEST_F(RequestLog, HandOverCopiesNoMoreThanItIsTold) {
    // 4,096 'k' are followed by 100,000 'g'; telling the copy 4,096 bytes must yield only the
    // 'k's, even though the file is longer.
    writeFile(logPath, std::string(4096, 'k') + std::string(100'000, 'g'));
    const int source = open(logPath.c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    const fs::path copy = dir / "copy";

    const int fd = replaceWithPrivateCopy(copy, source, 4096);
    close(source);

    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(readFile(copy), std::string(4096, 'k'));
}

// Another user may make a log that others may write a terabyte long with
// truncate; its copy keeps the hole and takes neither the space nor the time.
// A gibibyte shows it, and a copy that writes the zeros out stays bounded.
// The hole may lie between data or run to the end of the log.
TEST_F(RequestLog, HandOverKeepsHolesAsHoles) {
    constexpr off_t kHuge = off_t{1} << 30;
    // The data case has six bytes, the last a NUL, so its length is given; only five are written
    // below, and the sixth is the zero byte left by truncating to kHuge + 6.
    for (const std::string& tail : {std::string("tail\n\0", 6), std::string()}) {
        SCOPED_TRACE(tail.empty() ? "ends in the hole" : "data after the hole");
        fs::remove(logPath);
        writeFile(logPath, "kept\n");
        // A log that others may write is handed over to a private copy, and that copy is what this
        // test looks at.
        ASSERT_EQ(chmod(logPath.c_str(), 0666), 0);
        // Growing by truncate allocates no blocks, which leaves a hole from byte 5 up to kHuge.
        ASSERT_EQ(truncate(logPath.c_str(), kHuge), 0);
        if (!tail.empty()) {
            ASSERT_EQ(truncate(logPath.c_str(), kHuge + 6), 0);
            const int writer = open(logPath.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(pwrite(writer, tail.data(), 5, kHuge), 5);
            close(writer);
        }
        const std::string entries = "Length: 2\nReceived: {}\n";

        ASSERT_TRUE(writeEntries(logPath, "Length: 2", "Received: {}"));

        struct stat info {};
        ASSERT_EQ(stat(logPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600U);
        const auto tailSize = static_cast<off_t>(tail.size());
        // The entries are 23 bytes, so the data case expects kHuge + 6 + 23 and the other case
        // kHuge + 23.
        EXPECT_EQ(info.st_size, kHuge + tailSize + static_cast<off_t>(entries.size()));
        // st_blocks counts 512-byte units, so under 1,024 means under 512 KiB stored, far below
        // the gibibyte a written-out hole would take.
        EXPECT_LT(info.st_blocks, 1024) << "the hole was written out";
        const int fd = open(logPath.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string head(5, '\0');
        std::string end(tail.size() + entries.size(), '\0');
        EXPECT_EQ(pread(fd, head.data(), head.size(), 0), 5);
        // Reading from kHuge finds the tail, if any, and then the new entries, so the hole kept
        // its length and the entries went to the end.
        EXPECT_EQ(pread(fd, end.data(), end.size(), kHuge), static_cast<ssize_t>(end.size()));
        close(fd);
        EXPECT_EQ(head, "kept\n");
        EXPECT_EQ(end, tail + entries);
    }
}

// Until killed, answers each read of the file marked on `watch` by first
// appending a line to it through `appender`, a few times at most.
[[noreturn]] void growOnEveryRead(int watch, int appender) {
    // Each read of the watched file blocks until a response is written to the watch, so appending
    // before answering makes the file longer than it was when the reader looked at it.
    for (int grown = 0;;) {
        fanotify_event_metadata event{};
        if (read(watch, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
            _exit(1);
        }
        // At most eight lines are added, so a copy that chases the end still finishes, and the
        // test can tell it by its content.
        if (grown < 8 && write(appender, "grown\n", 6) == 6) {
            ++grown;
        }
        // Without this response the reader stays blocked; event.fd is a descriptor on the watched
        // file, opened into this process and closed after each event.
        const fanotify_response allow{event.fd, FAN_ALLOW};
        (void)!write(watch, &allow, sizeof allow);
        close(event.fd);
    }
}

// Others who may write the old log can grow it as fast as it is copied.
TEST_F(RequestLog, HandOverCopiesWhatTheLogHeldWhenLookedAt) {
    writeFile(logPath, "kept\n");
    // Others may read it, so opening it hands the log over to a private copy whose reads the
    // grower answers.
    ASSERT_EQ(chmod(logPath.c_str(), 0644), 0);
    const int appender = open(logPath.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appender, 0);
    // Permission events need FAN_CLASS_CONTENT; fanotify_init fails without administrator rights,
    // and the test is then skipped.
    const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (watch < 0 ||
        fanotify_mark(watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, logPath.c_str()) != 0) {
        close(appender);
        if (watch >= 0) {
            close(watch);
        }
        GTEST_SKIP() << "cannot watch reads with fanotify (needs root)";
    }
    std::fflush(nullptr);
    const pid_t grower = fork();
    ASSERT_GE(grower, 0);
    if (grower == 0) {
        growOnEveryRead(watch, appender);
    }
    // The grower's copy alone keeps the watch: should it die, reads go on.
    close(watch);
    close(appender);

    // The buffer is discarded at once, so no entries are written and only the handover's copy of
    // the old log is tested.
    const bool opened = openRequestLog(logPath) != nullptr;

    kill(grower, SIGKILL);
    while (waitpid(grower, nullptr, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(opened);
    // The new log holds only the five bytes that were there when it was looked at, and none of the
    // appended lines.
    EXPECT_EQ(readFile(logPath), "kept\n");
}

// lstat reports a symlink's own inode, not its target's; on failure the check fails and the zeroed
// info yields inode 0.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Permissions are checked only when a file is opened: whoever opened a log
// that others could read must see none of the later entries.
TEST_F(RequestLog, OurOwnWiderLogIsHandedOverToAPrivateCopy) {
    // Each mode grants group or others read or write; 0620 starts empty to cover handing over an
    // empty log, which yields just "A\nB\n".
    for (const unsigned mode : {0644U, 0666U, 0777U, 0604U, 0640U, 0620U}) {
        SCOPED_TRACE(mode);
        writeFile(logPath, mode == 0620U ? "" : "kept\n");
        ASSERT_EQ(chmod(logPath.c_str(), static_cast<mode_t>(mode)), 0);
        const ino_t oldInode = inodeOf(logPath);
        // Opened before the handover, so it keeps the old file and must see only its old content.
        const int reader = open(logPath.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);

        ASSERT_TRUE(writeEntries(logPath, "A", "B"));

        EXPECT_EQ(fileMode(logPath), 0600U);
        // A new inode means the entries went to a file that the earlier reader does not hold.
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
    // Owner write alone has no group or other bits, so the file is kept in place, and its mode
    // afterwards is 0600.
    ASSERT_EQ(chmod(logPath.c_str(), 0200), 0);  // our own read bit is put back
    const ino_t inode = inodeOf(logPath);
    ASSERT_TRUE(writeEntries(logPath, "A", "B"));
    EXPECT_EQ(inodeOf(logPath), inode);
    EXPECT_EQ(fileMode(logPath), 0600U);
    EXPECT_EQ(readFile(logPath), "kept\nA\nB\n");
}

TEST_F(RequestLog, FailedHandOverWritesNoEntryAndKeepsTheOldLog) {
    // 4,096 bytes cannot be copied under the 100-byte limit set below, so the handover fails
    // partway.
    const std::string earlier(4096, 'e');
    writeFile(logPath, earlier);
    ASSERT_EQ(chmod(logPath.c_str(), 0644), 0);
    const ino_t inode = inodeOf(logPath);

    // The copy cannot be written whole: files may grow to 100 bytes at most.
    const test::ChildRun child = test::runInChild([&] {
        // Ignored so that exceeding the limit makes the write fail instead of killing the child
        // with SIGXFSZ.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(3);
        }
        // Exit 3 means the limit could not be set and 4 that the log still opened; only 0, a
        // refused open, passes. The child keeps the limit away from the test process.
        _exit(openRequestLog(logPath) == nullptr ? 0 : 4);
    });

    EXPECT_TRUE(child.exitedWith(0)) << test::describe(child);
    // The old log keeps its inode, mode and content, and the single directory entry shows the
    // partial copy was removed.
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
    // Each entry in /proc/self/fd is a link to what that descriptor has open; the error_code
    // overload returns an empty path for one that cannot be read instead of throwing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != logPath) {
            continue;
        }
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        // The log's descriptor must close on exec and be in blocking mode.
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

// The FIFO case has no reader: a plain write-only open of a FIFO would wait for one, and the test
// expects a refusal without hanging.
std::vector<RefusedCase> refusedCases() {
    return {
        {"SymlinkToExistingFile",
         [](const fs::path& log, const fs::path& dir) {
             // With a symlink to another file, the target must keep its content and its 0644 mode,
             // so it was neither written nor made private.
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
             // With a link to a name that does not exist, opening through it must not create the
             // target.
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
             // lchown needs root, hence needsRoot for this case; the file must keep its owner,
             // mode and content.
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
             // With a second name, the file must stay as it is, since changing it would change
             // what the other name shows.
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
    // The missing-directory case puts the log under "absent", which must not be created.
    const bool missingDirectory = std::string(c.name) == "MissingDirectory";
    const fs::path log = missingDirectory ? dir / "absent" / "WG_log.txt" : dir / "WG_log.txt";
    c.prepare(log, dir.path());

    EXPECT_EQ(openRequestLog(log), nullptr);

    c.checkUntouched(log, dir.path());
    if (missingDirectory) {
        EXPECT_FALSE(fs::exists(dir / "absent"));
    }
}

// The case names become the test names, so they must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(RequestLog, RequestLogRefused, testing::ValuesIn(refusedCases()),
                         [](const testing::TestParamInfo<RefusedCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace wghost
