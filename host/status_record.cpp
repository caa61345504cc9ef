#include "status_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "connect_params.hpp"
#include "host_constants.hpp"
#include "private_file.hpp"

namespace wghost {

namespace {

// Only a regular file of the host's own user with a single name is read: a
// record reached through a second name could be any file of ours. No name
// at all is fine: another run removed or replaced the record after it was
// opened, and what was opened is still the record that stood at the path.
bool isOurOwnRecord(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           info.st_nlink <= 1;
}

// Reads `fd` up to the first line feed, which is not part of the line.
// Returns nothing when the file is not our own record or a read fails.
std::optional<std::string> readFirstLine(int fd) {
    std::optional<std::string> line;
    if (isOurOwnRecord(fd)) {
        line.emplace();
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t count = read(fd, chunk.data(), chunk.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0) {
                line.reset();
                break;
            }
            const std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
            const std::size_t end = bytes.find('\n');
            line->append(bytes.substr(0, end));
            if (count == 0 || end != std::string_view::npos) {
                break;
            }
        }
    }
    return line;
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

void removeOwnStatusRecord(const std::filesystem::path& statusPath) {
    struct stat info {};
    if (lstat(statusPath.c_str(), &info) == 0 && info.st_uid != geteuid()) {
        return;
    }
    // The throwing form: absence is no error, any other failure is.
    std::filesystem::remove(statusPath);
}

void handleStatus(nlohmann::json& /*request*/, std::ostream& reply,
                  const std::filesystem::path& statusPath) {
    // The throwing form: a failure other than absence is a system error.
    if (!std::filesystem::exists(statusPath)) {
        reply << kReplyFalse;
        return;
    }
    // O_NONBLOCK keeps a FIFO at the path from stalling the open; a symbolic
    // link, whoever made it, is not followed to whatever it names.
    const int fd = open(statusPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // A disconnect removed the record since the check above.
        reply << kReplyFalse;
        return;
    }
    std::optional<std::string> line;
    if (fd >= 0) {
        line = readFirstLine(fd);
        close(fd);
    }
    if (!line || !isJsonObject(*line)) {
        reply << kReplyInvalidStatusRecord;
        return;
    }
    reply << kStatusReplyHead << *line << kReplyTail;
}

}  // namespace wghost
