#include "tunnel_config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "child_process.hpp"
#include "private_file.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fileMode;
using test::fileOwner;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

json configParams(const std::string& host, const json& port) {
    json params = {{"wgPrivateKey", "cGFzc3dvcmQ="}, {"ipV4", "10.8.0.2"}, {"ipV6", "fd00::2"},
                   {"hostPublicKey", "cHVibGlj"},    {"host", host},       {"port", port}};
    return params;
}

std::set<std::string> entriesOf(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Makes `path` another user's entry, or reports why it cannot.
bool giveToOtherUser(const fs::path& path) {
    return lchown(path.c_str(), test::kOtherUser, test::kOtherUser) == 0;
}

TEST(TunnelConfigText, HoldsExactlyTheTenLines) {
    json params = configParams("vpn.example", 51820);
    const std::string text = tunnelConfigText(params);
    EXPECT_EQ(text,
              "[Interface]\n"
              "PrivateKey = cGFzc3dvcmQ=\n"
              "ListenPort = 52487\n"
              "Address = 10.8.0.2/32, fd00::2/128\n"
              "DNS = 10.8.0.1\n"
              "[Peer]\n"
              "PublicKey = cHVibGlj\n"
              "AllowedIPs = 0.0.0.0/0, ::/0\n"
              "Endpoint = vpn.example:51820\n"
              "PersistentKeepalive = 15\n");
    const std::size_t texts =
        std::string("cGFzc3dvcmQ=10.8.0.2fd00::2cHVibGljvpn.example51820").size();
    EXPECT_EQ(text.size(), 167 + texts);
}

TEST(TunnelConfigText, WritesEmptyAndUnusualTextsUnchanged) {
    json params = {{"wgPrivateKey", ""},         {"ipV4", "10.0.0.1/24"}, {"ipV6", "é [x] = #y"},
                   {"hostPublicKey", "k=; 'q'"}, {"host", "[::1]"},       {"port", -1}};
    EXPECT_EQ(tunnelConfigText(params),
              "[Interface]\n"
              "PrivateKey = \n"
              "ListenPort = 52487\n"
              "Address = 10.0.0.1/24/32, é [x] = #y/128\n"
              "DNS = 10.8.0.1\n"
              "[Peer]\n"
              "PublicKey = k=; 'q'\n"
              "AllowedIPs = 0.0.0.0/0, ::/0\n"
              "Endpoint = [::1]:-1\n"
              "PersistentKeepalive = 15\n");
}

TEST(TunnelConfigText, EndpointPortFollowsTheIntegerReading) {
    for (const auto& [port, written] :
         {std::pair{json(true), "1"}, std::pair{json(51820.9), "51820"},
          std::pair{json::parse("1e10"), "-2147483648"},
          std::pair{json::parse("4294967297"), "1"}}) {
        json params = configParams("h", port);
        EXPECT_NE(tunnelConfigText(params).find(std::string("Endpoint = h:") + written + "\n"),
                  std::string::npos)
            << port;
    }
}

TEST(WriteTunnelConfig, ReplacesALongerFileWholeWithAPrivateOne) {
    ScratchDir dir;
    const fs::path config = dir / "wg98.conf";
    writeFile(config, std::string(4096, 'x'));
    fs::permissions(config, fs::perms(0644));
    json params = configParams("vpn.example", 51820);

    ASSERT_TRUE(writeTunnelConfig(params, config));
    EXPECT_EQ(readFile(config), tunnelConfigText(params));
    EXPECT_EQ(fileMode(config), 0600U);
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"wg98.conf"});
}

TEST(ReplaceFilePrivately, NewFileIsMode0600WhateverTheUmask) {
    ScratchDir dir;
    const mode_t previous = umask(0);
    const bool replaced = replaceFilePrivately(dir / "f", "content");
    umask(previous);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(fileMode(dir / "f"), 0600U);
    EXPECT_EQ(fileOwner(dir / "f"), geteuid());
    EXPECT_EQ(readFile(dir / "f"), "content");
}

TEST(ReplaceFilePrivately, ReplacesASymbolicLinkInsteadOfFollowingIt) {
    ScratchDir dir;
    writeFile(dir / "victim", "victim content");
    fs::create_symlink(dir / "victim", dir / "f");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    ASSERT_TRUE(replaceFilePrivately(dir / "f", "new"));
    ASSERT_TRUE(replaceFilePrivately(dir / "dangling", "new"));
    EXPECT_EQ(readFile(dir / "victim"), "victim content");
    for (const char* name : {"f", "dangling"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
        EXPECT_EQ(readFile(dir / name), "new") << name;
        EXPECT_EQ(fileMode(dir / name), 0600U) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"victim", "f", "dangling"}));
}

TEST(ReplaceFilePrivately, RefusesADirectoryAtThePath) {
    ScratchDir dir;
    fs::create_directory(dir / "f");
    writeFile(dir / "f" / "inside", "kept");

    EXPECT_FALSE(replaceFilePrivately(dir / "f", "new"));
    EXPECT_EQ(readFile(dir / "f" / "inside"), "kept");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"f"});
}

TEST(ReplaceFilePrivately, RefusesAnotherUsersEntry) {
    ScratchDir dir;
    writeFile(dir / "file", "theirs");
    fs::create_symlink(dir / "target", dir / "link");
    if (!giveToOtherUser(dir / "file") || !giveToOtherUser(dir / "link")) {
        GTEST_SKIP() << "cannot give files to another user here";
    }
    for (const char* name : {"file", "link"}) {
        EXPECT_FALSE(replaceFilePrivately(dir / name, "new")) << name;
        EXPECT_EQ(fileOwner(dir / name), test::kOtherUser) << name;
    }
    EXPECT_EQ(readFile(dir / "file"), "theirs");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"file", "link"}));
}

TEST(ReplaceFilePrivately, FailsWhenNoFileCanBeCreatedBesideThePath) {
    ScratchDir dir;
    writeFile(dir / "plain", "x");
    EXPECT_FALSE(replaceFilePrivately(dir / "missing" / "f", "new"));
    EXPECT_FALSE(replaceFilePrivately(dir / "plain" / "f", "new"));
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"plain"});
}

// Runs `step` in a child process and returns its exit code, so that a test
// may drop privileges or lower limits without affecting the others.
int exitCodeInChild(const std::function<int()>& step) {
    const test::ChildRun child = test::runInChild([&] { _exit(step()); });
    return WIFEXITED(child.waitStatus) ? WEXITSTATUS(child.waitStatus) : -1;
}

TEST(ReplaceFilePrivately, FailsInADirectoryItMayNotWrite) {
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "f", "old");
    const bool root = geteuid() == 0;
    if (root && (chown((dir / "locked" / "f").c_str(), test::kOtherUser, test::kOtherUser) != 0)) {
        GTEST_SKIP() << "cannot give files to another user here";
    }
    fs::permissions(dir / "locked", fs::perms(0555));

    // The superuser ignores permissions, so the attempt runs as the file's owner.
    const int code = exitCodeInChild([&] {
        if (root && (setgid(test::kOtherUser) != 0 || setuid(test::kOtherUser) != 0)) {
            return 2;
        }
        return replaceFilePrivately(dir / "locked" / "f", "new") ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(dir / "locked" / "f"), "old");
    EXPECT_EQ(entriesOf(dir / "locked"), std::set<std::string>{"f"});
}

TEST(ReplaceFilePrivately, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    ScratchDir dir;
    writeFile(dir / "f", "old");
    const int code = exitCodeInChild([&] {
        // Writes beyond 4 bytes fail with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        return replaceFilePrivately(dir / "f", "longer than four bytes") ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(dir / "f"), "old");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"f"});
}

}  // namespace
}  // namespace wghost
