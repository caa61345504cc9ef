#include "status_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "connect_params.hpp"
#include "host_constants.hpp"
#include "private_file.hpp"

namespace wghost {

namespace {

// Only a regular file of the host's own user with a single name that nobody
// else may write is read: a record reached through a second name could be
// any file of ours, and one that others may write could say anything. No
// name at all is fine: another run removed or replaced the record after it
// was opened, and what was opened is still the record that stood at the path.
bool isOurOwnRecord(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           info.st_nlink <= 1 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads `fd` up to the first line feed, which is not part of the line.
// Returns nothing when a read fails.
std::optional<std::string> readFirstLine(int fd) {
    std::string line;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t count = read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
        const std::size_t end = bytes.find('\n');
        line.append(bytes.substr(0, end));
        if (count == 0 || end != std::string_view::npos) {
            return line;
        }
    }
}

bool isAbsence(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// A symbolic link at the record's path is never followed; one whose target
// does not exist counts as no record at all, like a missing file.
bool isDanglingLink(const std::filesystem::path& statusPath) {
    struct stat target {};
    return stat(statusPath.c_str(), &target) != 0 && isAbsence(errno);
}

// The parser takes a NUL byte for the end of the text, so a line holding one
// would pass with whatever follows the NUL sent along unchecked.
bool isJsonObject(const std::string& text) {
    return text.find('\0') == std::string::npos &&
           nlohmann::json::parse(text, nullptr, false).is_object();
}

}  // namespace

nlohmann::json buildStatusRecord(nlohmann::json& params) {
    nlohmann::json record = nlohmann::json::object();
    record[kKeyAddress] = readTextParam(params, kKeyAddress);
    record[kKeySessionId] = readInt32Param(params, kKeySessionId);
    record[kKeyInterface] = kInterfaceName;
    record[kKeyNodeAddress] = readTextParam(params, kKeyNodeAddress);
    return record;
}

std::string statusRecordText(const nlohmann::json& record) {
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool writeStatusFile(const nlohmann::json& record, const std::filesystem::path& statusPath) {
    return replaceFilePrivately(statusPath, statusRecordText(record));
}

std::optional<std::string> readOwnRecordLine(int fd) {
    if (!isOurOwnRecord(fd)) {
        return std::nullopt;
    }
    return readFirstLine(fd);
}

void removeOwnStatusRecord(const std::filesystem::path& statusPath) {
    struct stat info {};
    // Root may remove anything; another user's entry is still not ours.
    if (lstat(statusPath.c_str(), &info) == 0 && info.st_uid != geteuid()) {
        return;
    }
    // No test before the removal: an entry may come and go in between.
    if (unlink(statusPath.c_str()) == 0 || (errno == EISDIR && rmdir(statusPath.c_str()) == 0)) {
        return;
    }
    // Gone already, or an entry that sticky /tmp keeps us from removing
    // because another user put it there since the look above.
    if (isAbsence(errno) || errno == EPERM || errno == EACCES) {
        return;
    }
    throw std::filesystem::filesystem_error("cannot remove", statusPath,
                                            std::error_code(errno, std::generic_category()));
}

void removeReplacedRecord(const std::filesystem::path& statusPath) {
    struct stat info {};
    if (lstat(statusPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid()) {
        // Gone meanwhile, or another user's since the look: either way not ours.
        unlink(statusPath.c_str());
    }
}

void handleStatus(nlohmann::json& /*request*/, std::ostream& reply,
                  const std::filesystem::path& statusPath) {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open; a symbolic
    // link, whoever made it, is not followed to whatever it names.
    const int fd = open(statusPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    if (fd < 0 && (isAbsence(openError) || (openError == ELOOP && isDanglingLink(statusPath)))) {
        reply << kReplyFalse;
        return;
    }
    std::optional<std::string> line;
    if (fd >= 0) {
        line = readOwnRecordLine(fd);
        close(fd);
    }
    if (!line || !isJsonObject(*line)) {
        reply << kReplyInvalidStatusRecord;
        return;
    }
    reply << kStatusReplyHead << *line << kReplyTail;
}

}  // namespace wghost
