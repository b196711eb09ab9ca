// How the root installer reads a user's files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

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

  Homes() {
    // The users must be able to reach their homes.
    EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const std::string& h : {home, victim}) {
      dir.write(fs::path(h).filename().string() + "/.config/Nimbarra/control.token", "token of " + h + "\n");
      for (const char* p : {"", "/.config", "/.config/Nimbarra", "/.config/Nimbarra/control.token"})
        EXPECT_EQ(chown((h + p).c_str(), h == home ? kUser : kOther, h == home ? kUser : kOther), 0);
    }
  }
  // Replaces `relative` below the home by a link to the same place in the victim's home.
  void linkToVictim(const std::string& relative) const {
    fs::remove_all(home + "/" + relative);
    fs::create_symlink(victim + "/" + relative, home + "/" + relative);
  }
};

TEST(ReadUserFile, RefusesLinksBelowTheHomeAndOtherOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    const char* name;
    std::function<void(const Homes&)> setup;
    uid_t owner;
    std::string error;  // empty: reads the user's token
  } cases[] = {
      {"own token", [](const Homes&) {}, kUser, ""},
      {".config is a link", [](const Homes& h) { h.linkToVictim(".config"); }, kUser, "控制凭据路径包含符号链接"},
      {"Nimbarra is a link", [](const Homes& h) { h.linkToVictim(".config/Nimbarra"); }, kUser,
       "控制凭据路径包含符号链接"},
      {"token is a link", [](const Homes& h) { h.linkToVictim(".config/Nimbarra/control.token"); }, kUser,
       "控制凭据路径包含符号链接"},
      {"another user's file", [](const Homes&) {}, kOther, "控制凭据不属于目标用户"},
      {"FIFO does not block",
       [](const Homes& h) {
         fs::remove(h.home + "/.config/Nimbarra/control.token");
         ASSERT_EQ(mkfifo((h.home + "/.config/Nimbarra/control.token").c_str(), 0600), 0);
       },
       kUser, "控制凭据不是普通文件"},
      {"too large", [](const Homes& h) { h.dir.write("home/.config/Nimbarra/control.token", std::string(4097, 'a')); },
       kUser, "控制凭据文件过大"},
  };
  for (BeneathWalk walk : {BeneathWalk::Auto, BeneathWalk::PerComponent}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk == BeneathWalk::Auto ? " (openat2)" : " (per folder)"));
      Homes h;
      c.setup(h);
      auto read =
          std::async(std::launch::async, [&] { return ReadUserFile(h.home, UserTokenPath, c.owner, 4096, walk); });
      ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      auto data = read.get();
      if (c.error.empty()) {
        EXPECT_EQ(data.value_or("error: " + (data ? "" : data.error().text())), "token of " + h.home + "\n");
      } else {
        EXPECT_EQ(data ? "read: " + *data : data.error().text(), c.error);
      }
    }
  }
  Homes h;
  fs::remove(h.home + "/.config/Nimbarra/control.token");
  auto missing = ReadUserFile(h.home, UserTokenPath, kUser, 4096);
  EXPECT_TRUE(!missing && common::isNotExist(missing.error()));
  auto outside = ReadUserFile(h.home, "../victim/.config/Nimbarra/control.token", kOther, 4096);
  EXPECT_EQ(outside ? "read: " + *outside : outside.error().text(), "控制凭据路径无效");
}

// The status query runs with the user's rights: a file only root may read stays closed to it,
// and root's rights are back afterwards.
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
  auto status = StatusAsUser(query, kUser, kUser, h.home);
  EXPECT_TRUE(status(common::Context::background(), "tcp").online);
  EXPECT_EQ(openErrno, EACCES);
  EXPECT_EQ(access(secret.c_str(), R_OK), 0);

  // A refused token ends the query before it runs.
  h.linkToVictim(".config");
  openErrno = -1;
  readiness::StatusView refused = status(common::Context::background(), "tcp");
  EXPECT_FALSE(refused.online);
  EXPECT_EQ(refused.message, "控制凭据路径包含符号链接");
  EXPECT_EQ(openErrno, -1);
}

}  // namespace
}  // namespace nbr::linuxhelper
