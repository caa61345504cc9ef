#include "request_log.hpp"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wghost {

namespace {

constexpr mode_t kPrivateMode = 0600;

// The log holds whole requests, private keys included, at a path any local
// user can pre-create: only a file that is plainly ours is written.
bool isOurOwnLog(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

}  // namespace

std::unique_ptr<std::streambuf> openRequestLog(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        kPrivateMode);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !isOurOwnLog(info)) {
        close(fd);
        return nullptr;
    }
    if ((info.st_mode & 07777) != kPrivateMode && fchmod(fd, kPrivateMode) != 0) {
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // The buffer owns the descriptor and closes it when released.
    return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
}

}  // namespace wghost
