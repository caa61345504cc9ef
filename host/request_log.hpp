// The request log: an append-only text file that every run writes to.
#pragma once

#include <filesystem>
#include <memory>
#include <streambuf>

namespace wghost {

// Opens the log at `path` for appending and returns its buffer, or null when
// the log must not be written: the open fails, the path is a symbolic link,
// or it is not a regular file of the host's own user with a single name.
// A new log is created with mode 0600, and an existing one of ours with wider
// permissions is narrowed to 0600. An ostream on a null buffer drops every
// entry, which is how a log that cannot be opened behaves.
std::unique_ptr<std::streambuf> openRequestLog(const std::filesystem::path& path);

}  // namespace wghost
