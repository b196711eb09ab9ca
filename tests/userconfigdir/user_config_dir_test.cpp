/*
 * Checks opening the configuration directory in a file manager. openDirectory runs against
 * temporary folders with a shell script as the opener, while DefaultPath and Open are tested on
 * the fixed system path. The fixture builds a fresh folder and script before a test and removes
 * them afterwards. Success is seen through a file the script leaves in the target, failure through
 * the error text.
 */
#include "userconfigdir/user_config_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nbr::userconfigdir {
namespace {

namespace fs = std::filesystem;

class OpenDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nbr-userconfigdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A stand-in file manager that records its arguments and lingers, as a real one would.
    opener = dir / "opener";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // runs. Writing args.tmp and then renaming it keeps the polling test from reading a
    // half-written args.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$1/args.tmp\"\n"
                             "mv \"$1/args.tmp\" \"$1/args\"\nexec sleep 3 >/dev/null 2>&1\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path opener;
};

TEST(UserConfigDir, DefaultPath) { EXPECT_EQ(DefaultPath().value(), "/var/lib/Nimbarra"); }

TEST_F(OpenDirectory, StartsTheOpenerWithoutWaiting) {
  // The space shows that the path reaches the opener as one argument.
  fs::path target = dir / "config dir";
  fs::create_directory(target);
  auto start = std::chrono::steady_clock::now();
  auto ok = openDirectory(target, opener);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // the opener sleeps 3 s
  // The opener runs on its own, so its file may appear late; 100 polls of 20 ms allow about 2 s.
  for (int i = 0; i < 100 && !fs::exists(target / "args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::stringstream args;
  args << std::ifstream(target / "args").rdbuf();
  EXPECT_EQ(args.str(), "1\n" + target.string() + "\n");
}

TEST_F(OpenDirectory, Failures) {
  std::ofstream(dir / "file") << "x";
  struct Case {
    fs::path path;
    std::string opener;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing", opener,
       "用户配置目录不可用: stat " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "file", opener, "用户配置路径不是目录"},
      {dir, (dir / "no-such-opener").string(),
       "启动文件管理器: exec: \"" + (dir / "no-such-opener").string() + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = openDirectory(c.path, c.opener);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.message);
  }
}

TEST(UserConfigDir, OpenReturnsThePathOnFailure) {
  if (fs::exists("/var/lib/Nimbarra")) GTEST_SKIP() << "the configuration directory exists on this machine";
  auto [path, status] = Open();
  EXPECT_EQ(path, "/var/lib/Nimbarra");
  ASSERT_FALSE(status);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(status.error().text().starts_with("用户配置目录不可用: ")) << status.error().text();
}

}  // namespace
}  // namespace nbr::userconfigdir
