/*
 * Holds helpers shared by the tests. They cover a scratch directory made under the configured work
 * root and deleted with its contents, whole-file reads and writes, lstat-based mode and owner
 * queries, and handing a path or the process itself to kOtherUser. They also cover the wire
 * format, which is a four-byte little-endian length followed by the body; frame builds it and
 * unframe checks and strips it.
 */
#include "test_support.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wghost::test {

ScratchDir::ScratchDir() {
    const std::filesystem::path root = WGHOST_TEST_WORK_ROOT;
    std::filesystem::create_directories(root);
    // mkdtemp replaces the XXXXXX in place, so it is given the mutable buffer of the string.
    std::string pattern = (root / "scratch.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + root.string());
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Directories without search permission would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Adds owner rwx to each real directory so remove_all can descend into it; symlinks are
        // skipped so that their targets keep their modes. All errors are ignored so that the
        // destructor never throws.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; lstat
    // makes a symlink report its own mode.
    return info.st_mode & 07777U;
}

uid_t fileOwner(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return info.st_uid;
}

bool giveToOtherUser(const std::filesystem::path& path) {
    return lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
}

bool becomeOtherUser() {
    // Supplementary groups and the group id are dropped before the user id, since once the process
    // is no longer root setgid would fail.
    return setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0;
}

// Writes the lowest byte first: 258 becomes the bytes 02 01 00 00.
std::string lengthBytes(std::uint32_t length) {
    std::string bytes;
    for (int index = 0; index < 4; ++index) {
        bytes.push_back(static_cast<char>((length >> (8 * index)) & 0xFFU));
    }
    return bytes;
}

std::string frame(std::string_view body) {
    return lengthBytes(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

std::string unframe(std::string_view bytes) {
    if (bytes.size() < 4) {
        throw std::runtime_error("frame shorter than its length field");
    }
    std::uint32_t length = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index]))
                  << (8 * index);
    }
    // For example, a header of 5 followed by 3 bytes throws "frame length 5 but 3 bytes follow".
    if (bytes.size() - 4 != length) {
        throw std::runtime_error("frame length " + std::to_string(length) + " but " +
                                 std::to_string(bytes.size() - 4) + " bytes follow");
    }
    return std::string(bytes.substr(4));
}

}  // namespace wghost::test
