// Whole-file replacement for the files the host keeps in /tmp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace wghost {

// Writes all of `content` to `fd`, going on after a partial write or an
// interruption. Returns false when a write fails.
bool writeAll(int fd, std::string_view content);

// Writes `content` to a new file of mode 0600 created beside `path` under a
// name nobody else can take, then renames it over `path`. So the file is never
// written through a symbolic link or into a file someone else made, and a
// reader sees the old content or the new, never a part. Refuses (returns
// false, changing nothing) when an entry at `path` belongs to another user, or
// when any step fails; the temporary file never stays behind.
bool replaceFilePrivately(const std::filesystem::path& path, std::string_view content);

// Copies the first `length` bytes of `source` (fewer when it ends sooner)
// into a new file of mode 0600 beside `path` and renames it over `path`.
// Returns the new file's descriptor, open for appending and closed on exec,
// or -1 when any step fails, leaving `path` as it was and no temporary file
// behind.
int replaceWithPrivateCopy(const std::filesystem::path& path, int source, off_t length);

}  // namespace wghost
