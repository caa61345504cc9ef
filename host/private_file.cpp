#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool copyAll(int from, int to) {
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t count = read(from, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return count == 0;
        }
        if (!writeAll(to, std::string_view(chunk.data(), static_cast<std::size_t>(count)))) {
            return false;
        }
    }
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

int replaceWithPrivateCopy(const std::filesystem::path& path, int source) {
    std::string temporary;
    const int fd = createBeside(path, temporary);
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (!copyAll(source, fd) || flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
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
