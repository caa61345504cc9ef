// Whole-file replacement for the files the host keeps in /tmp.
#pragma once

#include <filesystem>
#include <string_view>

namespace wghost {

// Writes `content` to a new file of mode 0600 created beside `path` under a
// name nobody else can take, then renames it over `path`. So the file is never
// written through a symbolic link or into a file someone else made, and a
// reader sees the old content or the new, never a part. Refuses (returns
// false, changing nothing) when an entry at `path` belongs to another user, or
// when any step fails; the temporary file never stays behind.
bool replaceFilePrivately(const std::filesystem::path& path, std::string_view content);

}  // namespace wghost
