// Helpers shared by the tests: scratch directories, files, frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace wghost::test {

// A fresh directory under the build tree, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);
// Permission bits of `path` (links not followed).
unsigned fileMode(const std::filesystem::path& path);
uid_t fileOwner(const std::filesystem::path& path);

// A user id that owns nothing on this machine, for "another user's file".
inline constexpr uid_t kOtherUser = 54321;

// Gives the entry at `path` (a link itself, not its target) to kOtherUser;
// false when it may not (it is not root).
bool giveToOtherUser(const std::filesystem::path& path);

// Makes the calling process kOtherUser, with no supplementary groups; false
// when it may not (it is not root). Meant for a forked child.
bool becomeOtherUser();

// The four little-endian length bytes followed by `body`.
std::string frame(std::string_view body);
// The body of a frame, checking that its length field matches.
std::string unframe(std::string_view bytes);
std::string lengthBytes(std::uint32_t length);

}  // namespace wghost::test
