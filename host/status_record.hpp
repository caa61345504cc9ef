// The status record that a "connect" leaves behind, and the "status" request.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace wghost {

// {"address", "interface": "wg98", "nodeAddress", "sessionId"} from the connect
// parameters "address", "sessionId" and "nodeAddress", read in that order.
nlohmann::json buildStatusRecord(nlohmann::json& params);

// The record's compact serialisation, the same bytes for the status file and
// the connect reply.
std::string statusRecordText(const nlohmann::json& record);

// Replaces the status file whole with the record's compact serialisation, no
// line end. Returns false, leaving the file as it was, when it cannot.
bool writeStatusFile(const nlohmann::json& record, const std::filesystem::path& statusPath);

// The first line of the record open on `fd`, without its line feed; nothing
// when it is not our own regular file with at most one name that nobody else
// may write, or when it cannot be read.
std::optional<std::string> readOwnRecordLine(int fd);

// Removes the status record when the entry at `statusPath` belongs to the
// host's user; another user's entry is left where it is, and so is one that
// the directory's sticky bit keeps us from removing. A missing record is no
// error; one of ours that cannot be removed (a directory with something in
// it) raises filesystem_error.
void removeOwnStatusRecord(const std::filesystem::path& statusPath);

// Removes the entry at `statusPath` only when it is a regular file of the
// host's user: the record of a session that a connect has just replaced but
// could not store its own. Anything else at the path, a directory included,
// stays; nothing is reported.
void removeReplacedRecord(const std::filesystem::path& statusPath);

// "status": {"result":false} when there is no record (nothing at the path, or
// a symbolic link whose target does not exist), otherwise the first line of
// the status file wrapped in the status reply. Any other symbolic link, and a
// record that is not our own regular file with a single name, that others may
// write, that cannot be read, or whose first line is not a JSON object, is
// answered {"error":"invalid status record"}.
void handleStatus(nlohmann::json& request, std::ostream& reply,
                  const std::filesystem::path& statusPath);

}  // namespace wghost
