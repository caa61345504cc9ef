#include "request_log.hpp"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_constants.hpp"
#include "private_file.hpp"

namespace wghost {

namespace {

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
        fd = replaceWithPrivateCopy(path, reader);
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
    // The buffer owns the descriptor and closes it when released.
    return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
}

}  // namespace wghost
