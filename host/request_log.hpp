// The request log: an append-only text file that every run writes to.
#pragma once

#include <filesystem>
#include <memory>
#include <streambuf>

namespace wghost {

// Opens the log at `path` for appending and returns its buffer, or null when
// the log must not be written: the open fails, the path is a symbolic link,
// or it is not a regular file of the host's own user with a single name.
// A new log is created with mode 0600. An existing one of ours that others
// may read or write is replaced by a private copy of its content under the
// same name, so that whoever opened the old file sees none of this run's
// entries; when that copy cannot be made, null is returned. An ostream on a
// null buffer drops every entry, which is how a log that cannot be opened
// behaves.
// The buffer holds text until it is flushed, then writes every complete line
// in a single write(), so that no line of the log mixes with another run's;
// the text of an unfinished line waits for its line end. What is left is
// written when the buffer is destroyed. A write that the file-size limit or a
// full file system cuts short is taken back to its last whole line, so the
// log never ends in part of a line.
std::unique_ptr<std::streambuf> openRequestLog(const std::filesystem::path& path);

}  // namespace wghost
