// How the root installer reads a user's files and copies the verified bundle.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "common/sha256.h"
#include "serviceinstall/linuxhelper/install_files.h"
#include "serviceinstall/linuxhelper/user_files.h"
#include "temp_dir.h"

namespace nbr::linuxhelper {
namespace {

using nbr::testing::TempDir;
namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4243;

// Two homes; `victim` holds a token of another user that links in `home` try to reach.
struct Homes {
  TempDir dir;
  std::string home = dir / "home";
  std::string victim = dir / "victim";
  std::string token = home + "/.config/Nimbarra/control.token";

  Homes() {
    // The users must be able to reach their homes.
    EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const std::string& h : {home, victim}) {
      dir.write(fs::path(h).filename().string() + "/.config/Nimbarra/control.token", "token of " + h + "\n");
      for (const char* p : {"", "/.config", "/.config/Nimbarra", "/.config/Nimbarra/control.token"})
        EXPECT_EQ(chown((h + p).c_str(), h == home ? kUser : kOther, h == home ? kUser : kOther), 0);
      EXPECT_EQ(chmod((h + "/.config/Nimbarra").c_str(), 0700), 0);
    }
  }
  // Replaces `relative` below the home by a link to the same place in the victim's home.
  void linkToVictim(const std::string& relative) const {
    fs::remove_all(home + "/" + relative);
    fs::create_symlink(victim + "/" + relative, home + "/" + relative);
  }
  // Moves ~/.config to ~/dotfiles/config and links it back, as dotfile managers do.
  void linkToDotfiles() const {
    fs::create_directory(home + "/dotfiles");
    EXPECT_EQ(chown((home + "/dotfiles").c_str(), kUser, kUser), 0);
    fs::rename(home + "/.config", home + "/dotfiles/config");
    fs::create_symlink("dotfiles/config", home + "/.config");
  }
};

// Run as root, the read itself checks only what it finds; the rights are StatusAsUser's.
TEST(ReadUserFile, ChecksTheFileItFinds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    const char* name;
    std::function<void(const Homes&)> setup;
    uid_t owner;
    std::string error;  // empty: reads the user's token
  } cases[] = {
      {"own token", [](const Homes&) {}, kUser, ""},
      {".config links to the user's dotfiles", [](const Homes& h) { h.linkToDotfiles(); }, kUser, ""},
      {"token is a link", [](const Homes& h) { h.linkToVictim(".config/Nimbarra/control.token"); }, kUser,
       "控制凭据路径包含符号链接"},
      {"another user's file", [](const Homes&) {}, kOther, "控制凭据不属于目标用户"},
      {"FIFO does not block",
       [](const Homes& h) {
         fs::remove(h.token);
         ASSERT_EQ(mkfifo(h.token.c_str(), 0600), 0);
       },
       kUser, "控制凭据不是普通文件"},
      {"too large", [](const Homes& h) { h.dir.write("home/.config/Nimbarra/control.token", std::string(4097, 'a')); },
       kUser, "控制凭据文件过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Homes h;
    c.setup(h);
    auto read = std::async(std::launch::async, [&] { return ReadUserFile(h.token, c.owner, 4096); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto data = read.get();
    if (c.error.empty()) {
      EXPECT_EQ(data.value_or("error: " + (data ? "" : data.error().text())), "token of " + h.home + "\n");
    } else {
      EXPECT_EQ(data ? "read: " + *data : data.error().text(), c.error);
    }
  }
  Homes h;
  fs::remove(h.token);
  auto missing = ReadUserFile(h.token, kUser, 4096);
  EXPECT_TRUE(!missing && common::isNotExist(missing.error()));
}

// The status query runs with the user's rights: a file only root may read stays closed to it,
// the user's own links are followed, another user's folder stays closed, and root's rights are
// back afterwards.
TEST(StatusAsUser, QueriesWithTheUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the file-system identity";
  Homes h;
  const std::string secret = h.dir.write("secret", "root only");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  int openErrno = 0;
  auto query = [&](const common::ContextPtr&, const std::string&) {
    int fd = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    openErrno = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    readiness::StatusView v;
    v.online = true;
    return v;
  };
  auto status = StatusAsUser(query, kUser, kUser, h.token);
  EXPECT_TRUE(status(common::Context::background(), "tcp").online);
  EXPECT_EQ(openErrno, EACCES);
  EXPECT_EQ(access(secret.c_str(), R_OK), 0);

  h.linkToDotfiles();
  EXPECT_TRUE(status(common::Context::background(), "tcp").online);

  // A token the user cannot reach ends the query before it runs; root could have read it.
  fs::remove(h.home + "/.config");
  fs::create_symlink(h.victim + "/.config", h.home + "/.config");
  openErrno = -1;
  readiness::StatusView refused = status(common::Context::background(), "tcp");
  EXPECT_FALSE(refused.online);
  EXPECT_EQ(refused.message, "open " + h.token + ": Permission denied");
  EXPECT_EQ(openErrno, -1);
}

// A source that is no longer what was verified is not installed, and nothing is left behind.
TEST(CopyVerified, HoldsTheCopyToWhatWasVerified) {
  const std::string content = "#!/bin/sh\necho daemon\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& source)> change;
    std::string error;  // empty: copied
  } cases[] = {
      {"unchanged", [](const std::string&) {}, ""},
      {"same size, changed in place",
       [](const std::string& s) {
         int fd = open(s.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "X", 1, 0), 1);
         close(fd);
       },
       "服务资源 nimbarra.cli 完整性校验失败"},
      {"grown in place",
       [](const std::string& s) {
         int fd = open(s.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       },
       "服务资源 nimbarra.cli 完整性校验失败"},
      {"replaced by an equal file",
       [&](const std::string& s) {
         // Written beside it first, so that it cannot get the old file's inode number.
         std::ofstream(s + ".new") << content;
         fs::rename(s + ".new", s);
       },
       "服务资源 nimbarra.cli 完整性校验失败"},
      {"replaced by a FIFO",
       [](const std::string& s) {
         fs::remove(s);
         ASSERT_EQ(mkfifo(s.c_str(), 0644), 0);
       },
       "服务资源 nimbarra.cli 完整性校验失败"},
      {"replaced by a link",
       [&](const std::string& s) {
         fs::rename(s, s + ".real");
         fs::create_symlink(s + ".real", s);
       },
       "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string source = dir.write("src/nimbarra.cli", content);
    struct stat st {};
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    const resourcebundle::VerifiedFile checked{"nimbarra.cli", st.st_dev, st.st_ino,
                                               static_cast<int64_t>(content.size()), common::sha256Hex(content)};
    c.change(source);
    const std::string target = dir / "versions/15.0.9/nimbarra.cli";
    auto copy = std::async(std::launch::async, [&] { return CopyVerified(source, checked, target, 0755); });
    if (copy.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let a copy that is stuck on the FIFO finish before failing.
      int writer = open(source.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "the copy blocked";
      continue;
    }
    auto copied = copy.get();
    if (c.error.empty()) {
      ASSERT_TRUE(copied) << copied.error().text();
      EXPECT_EQ(fs::file_size(target), content.size());
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
      continue;
    }
    EXPECT_TRUE(!copied && copied.error().text().starts_with(c.error)) << (copied ? "copied" : copied.error().text());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(!fs::exists(dir / "versions/15.0.9") || fs::is_empty(dir / "versions/15.0.9"))
        << "a temporary file was left";
  }
}

}  // namespace
}  // namespace nbr::linuxhelper
