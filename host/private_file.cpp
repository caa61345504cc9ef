#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_constants.hpp"

namespace wghost {

namespace {

bool belongsToAnotherUser(const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && info.st_uid != geteuid();
}

// Copies bytes [begin, end) of `from` to the same offsets of `to`. Returns
// the offset reached, short of `end` when `from` ends sooner, or -1.
off_t copyRange(int from, int to, off_t begin, off_t end) {
    if (lseek(to, begin, SEEK_SET) != begin) {
        return -1;
    }
    std::array<char, 65536> chunk{};
    off_t offset = begin;
    while (offset < end) {
        const off_t wanted = std::min(end - offset, static_cast<off_t>(chunk.size()));
        const ssize_t count = pread(from, chunk.data(), static_cast<std::size_t>(wanted), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return count == 0 ? offset : -1;
        }
        if (!writeAll(to, std::string_view(chunk.data(), static_cast<std::size_t>(count)))) {
            return -1;
        }
        offset += count;
    }
    return offset;
}

// Copies the first `length` bytes of `from` (fewer when it ends sooner) with
// its holes kept as holes: a log that another user made huge and sparse with
// truncate costs neither the space nor the time of its zeros.
bool copyAtMost(int from, int to, off_t length) {
    off_t end = length;
    for (off_t offset = 0; offset < end;) {
        const off_t data = lseek(from, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break;  // nothing but a hole up to the end of the file
        }
        if (data < 0) {
            return false;
        }
        if (data >= end) {
            break;
        }
        const off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) {
            return false;
        }
        const off_t stop = std::min(hole, end);
        const off_t reached = copyRange(from, to, data, stop);
        if (reached < 0) {
            return false;
        }
        if (reached < stop) {
            end = reached;  // the file was cut short meanwhile
        }
        offset = stop;
    }
    struct stat info {};
    if (fstat(from, &info) != 0) {
        return false;
    }
    return ftruncate(to, std::min(end, info.st_size)) == 0;
}

// A new private file beside `path`: its descriptor, and its name in
// `temporary`. mkostemp's mode is subject to the umask, so it is set again.
int createBeside(const std::filesystem::path& path, std::string& temporary) {
    temporary = path.native() + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, kPrivateMode) != 0) {
        close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    return fd;
}

bool moveInto(const std::string& temporary, const std::filesystem::path& path) {
    if (std::rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    unlink(temporary.c_str());
    return false;
}

}  // namespace

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool replaceFilePrivately(const std::filesystem::path& path, std::string_view content) {
    if (belongsToAnotherUser(path)) {
        return false;
    }
    std::string temporary;
    const int fd = createBeside(path, temporary);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, content);
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        unlink(temporary.c_str());
        return false;
    }
    return moveInto(temporary, path);
}

int replaceWithPrivateCopy(const std::filesystem::path& path, int source, off_t length) {
    std::string temporary;
    const int fd = createBeside(path, temporary);
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (!copyAtMost(source, fd, length) || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    if (!moveInto(temporary, path)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace wghost
