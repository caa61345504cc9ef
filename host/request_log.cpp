#include "request_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host_constants.hpp"
#include "private_file.hpp"

namespace wghost {

namespace {

// Gathers the log's text and, on each flush, hands every complete line to the
// file in one write(). With O_APPEND, one write lands whole at the end of the
// file, so the lines of hosts running at once may alternate but never mix.
// Text after the last line end (an exception entry that continues on the
// "Sent: " line) waits until its line is complete. Owns the descriptor.
class LineWriter final : public std::streambuf {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    ~LineWriter() override {
        writeOut(pending_.size());
        close(fd_);
    }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            const char byte = traits_type::to_char_type(ch);
            xsputn(&byte, 1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const auto length = static_cast<std::size_t>(count);
        // Room for the line end too, so that a large entry is not copied
        // once more by the growth its last byte would cause.
        if (pending_.size() + length > pending_.capacity()) {
            pending_.reserve(pending_.size() + length + kSlack);
        }
        pending_.append(text, length);
        return count;
    }

    int sync() override {
        const std::size_t lastLineEnd = pending_.rfind('\n');
        if (lastLineEnd == std::string::npos) {
            return 0;
        }
        return writeOut(lastLineEnd + 1) ? 0 : -1;
    }

private:
    static constexpr std::size_t kSlack = 64;
    // Above this, the buffer of a written entry is given back, not kept for
    // the next one: the "Received: " entry of a 1 MiB request would otherwise
    // keep its MiB through the parse, when memory peaks.
    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    // Writes the first `length` bytes of the pending text, whole lines, in
    // one write(). The text goes whether or not it could be written. Makes
    // no allocation, so that the destructor cannot throw.
    bool writeOut(std::size_t length) noexcept {
        const bool written = appendWholeLines(std::string_view(pending_).substr(0, length));
        if (length == pending_.size() && pending_.capacity() > kKeptCapacity) {
            std::string().swap(pending_);
        } else {
            pending_.erase(0, length);
        }
        return written;
    }

    // A write that the file-size limit or a full file system cuts short
    // leaves part of a line at the end of the log, which the next run's first
    // entry would continue. That part is cut off again, so the log ends on a
    // line end, unless another run has written after it meanwhile.
    bool appendWholeLines(std::string_view lines) const noexcept {
        ssize_t count = 0;
        do {
            count = write(fd_, lines.data(), lines.size());
        } while (count < 0 && errno == EINTR);
        if (count == static_cast<ssize_t>(lines.size())) {
            return true;
        }
        if (count > 0) {
            const std::string_view landed = lines.substr(0, static_cast<std::size_t>(count));
            const std::size_t lastLineEnd = landed.rfind('\n');
            const auto torn = static_cast<off_t>(
                lastLineEnd == std::string_view::npos ? landed.size()
                                                      : landed.size() - lastLineEnd - 1);
            // With O_APPEND the offset is the end of what this write added.
            const off_t end = lseek(fd_, 0, SEEK_CUR);
            struct stat info {};
            if (torn > 0 && end >= torn && fstat(fd_, &info) == 0 && info.st_size == end) {
                (void)!ftruncate(fd_, end - torn);
            }
        }
        return false;
    }

    int fd_;
    std::string pending_;
};

// The log holds whole requests, private keys included, at a path any local
// user can pre-create: only a file that is plainly ours is written.
bool isOurOwnLog(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

bool isPrivate(const struct stat& info) {
    return (info.st_mode & 077) == 0;
}

// Someone may have opened a log that others could read; narrowing its mode
// would not shut them out, since permissions are checked only on open. So
// the content moves to a new private file under the same name, and the
// entries of this run go there. Returns the new descriptor, or -1.
int handOverToPrivateCopy(const std::filesystem::path& path, const struct stat& logInfo) {
    const int reader = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) {
        return -1;
    }
    struct stat readerInfo {};
    int fd = -1;
    if (fstat(reader, &readerInfo) == 0 && readerInfo.st_dev == logInfo.st_dev &&
        readerInfo.st_ino == logInfo.st_ino) {
        // Only what the log held when looked at: a log that others may write
        // could otherwise be grown faster than it is copied.
        fd = replaceWithPrivateCopy(path, reader, readerInfo.st_size);
    }
    close(reader);
    return fd;
}

// The descriptor to append this run's entries to, or -1 when none may be.
int openLogDescriptor(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        kPrivateMode);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !isOurOwnLog(info)) {
        close(fd);
        return -1;
    }
    if (!isPrivate(info)) {
        close(fd);
        return handOverToPrivateCopy(path, info);
    }
    // A file created under a restrictive umask may lack our own bits.
    if ((info.st_mode & 07777) != kPrivateMode && fchmod(fd, kPrivateMode) != 0) {
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

std::unique_ptr<std::streambuf> openRequestLog(const std::filesystem::path& path) {
    const int fd = openLogDescriptor(path);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<LineWriter>(fd);
}

}  // namespace wghost
