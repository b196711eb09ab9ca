/*
 * Checks that a folder and its files count as root-owned only when root owns them, nobody else may
 * write to them, and the same holds for the folders above. The fixture builds a good tree under
 * the working folder, each table row spoils one thing in it, and CheckRootOwnedFiles must then
 * give the matching refusal. The fixture needs root and skips otherwise; the last test calls
 * CheckRootOwnedPath on system folders and runs without it.
 */
#include "privilegedstage/root_owned.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace nbr::privilegedstage {
namespace {

using nbr::testing::TempDir;
namespace fs = std::filesystem;

// Both the files that SetUp creates and the list handed to the check.
constexpr std::string_view Names[] = {"nimbarra.cli", "NBR_rules.ini"};

// A root-owned folder needs a root-owned chain above it: the test's working folder, under which
// the build tree lies, must be one.
class RootOwned : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to own and hand over files";
    // The process id keeps test runs in the same working folder apart.
    base_ = fs::current_path() / ("root-owned-test-" + std::to_string(getpid()));
    if (!CheckRootOwnedPath(fs::current_path())) GTEST_SKIP() << "the working folder is not root-owned";
    fs::create_directories(base_ / "bundle");
    // The modes are set afterwards because the umask narrows what create_directories and fopen
    // give; chmod is not subject to it.
    chmod(base_.c_str(), 0755);
    chmod((base_ / "bundle").c_str(), 0755);
    for (std::string_view n : Names) {
      std::string p = base_ / "bundle" / n;
      FILE* f = fopen(p.c_str(), "w");
      fputs("x", f);
      fclose(f);
      chmod(p.c_str(), 0755);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw, so a tree that is missing or partly gone is no
    // problem.
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

TEST_F(RootOwned, FolderChainAndFiles) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& base)> change;
    const char* message;  // empty: passes
  } cases[] = {
      {"all root-owned", {}, ""},
      {"bundle folder writable by group", [](const fs::path& b) { chmod((b / "bundle").c_str(), 0775); },
       "目录允许非 root 修改: "},
      {"folder above writable by others", [](const fs::path& b) { chmod(b.c_str(), 0757); }, "目录允许非 root 修改: "},
      {"folder above owned by a user", [](const fs::path& b) { chown(b.c_str(), 1000, 1000); }, "目录不是 root 所有: "},
      {"file owned by a user", [](const fs::path& b) { chown((b / "bundle/NBR_rules.ini").c_str(), 1000, 0); },
       "文件不是 root 所有: "},
      {"file writable by group", [](const fs::path& b) { chmod((b / "bundle/nimbarra.cli").c_str(), 0775); },
       "文件允许非 root 修改: "},
      {"file is a link to a root-owned file",
       [](const fs::path& b) {
         fs::remove(b / "bundle/nimbarra.cli");
         // The target would pass, but the entry itself is judged and a link is not a regular file.
         fs::create_symlink("/bin/true", b / "bundle/nimbarra.cli");
       },
       "文件不是普通文件: "},
      {"file missing", [](const fs::path& b) { fs::remove(b / "bundle/NBR_rules.ini"); }, "lstat "},
      // The folder is reached through a link; what counts is where it really lies.
      {"bundle reached through a link into a user's folder",
       [](const fs::path& b) {
         fs::create_directories(b / "user");
         // The bundle folder stays root-owned, but the user who owns the folder around it could
         // rename it and put another in its place. The check therefore has to resolve the link and
         // walk the real path.
         chown((b / "user").c_str(), 1000, 1000);
         fs::rename(b / "bundle", b / "user/bundle");
         fs::create_symlink(b / "user/bundle", b / "bundle");
       },
       "目录不是 root 所有: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the tree by hand for each row, because the owners, modes and links changed by one
    // row would otherwise spoil the next.
    TearDown();
    SetUp();
    if (c.change) c.change(base_);
    auto r = CheckRootOwnedFiles(base_ / "bundle", Names);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // The path or system error that follows is left out of the comparison.
      EXPECT_TRUE(r.error().text().starts_with(c.message)) << r.error().text();
    }
  }
}

TEST(RootOwnedPath, TmpIsNotASafeSource) {
  TempDir dir;
  auto r = CheckRootOwnedPath(dir.path());
  ASSERT_FALSE(r);
  // The refusal names /tmp, a folder above the one passed in: others may write there, and its
  // sticky bit does not make up for that.
  EXPECT_EQ(r.error().text(), "目录允许非 root 修改: /tmp");
  EXPECT_TRUE(CheckRootOwnedPath("/"));
  EXPECT_TRUE(CheckRootOwnedPath("/usr/bin"));
}

}  // namespace
}  // namespace nbr::privilegedstage
