#include "privilegedstage/safe_source.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "privilegedstage/copy.h"
#include "temp_dir.h"

namespace nbr::privilegedstage {
namespace {

using nbr::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view Names[] = {"nbr-service-installer", "nimbarra.cli"};

// As root the test plays a user (1000) beside another one (1001); otherwise it is the user and
// the cases that need another owner are skipped.
const bool asRoot = geteuid() == 0;
const uid_t user = asRoot ? 1000 : getuid();
constexpr uid_t other = 1001;

void own(const fs::path& p, uid_t uid) { ASSERT_EQ(lchown(p.c_str(), uid, uid), 0) << p; }

// base/up (the parent, 0755) / src (0755, the user's) / the two files (0755, the user's).
struct Source {
  TempDir dir;
  fs::path up = fs::path(dir.path()) / "up";
  fs::path src = up / "src";
  Source() {
    dir.write("up/src/nbr-service-installer", "installer");
    dir.write("up/src/nimbarra.cli", "daemon");
    chmod(up.c_str(), 0755);
    chmod(src.c_str(), 0755);
    for (std::string_view n : Names) chmod((src / n).c_str(), 0755);
    if (asRoot) {
      own(src, user);
      for (std::string_view n : Names) own(src / n, user);
    }
  }
};

TEST(SafeSource, OwnersModesStickyParentsAndLinks) {
  struct Case {
    const char* what;
    std::function<void(Source&)> change;
    std::string refusal;  // empty: passes; else the start of the refusal
    bool needsRoot = false;
  } cases[] = {
      {"the user's folder and files", {}, ""},
      {"root's files", [](Source& s) { own(s.src / "nimbarra.cli", 0); }, "", true},
      {"root's folder", [](Source& s) { own(s.src, 0); }, "", true},
      {"a file of another user", [](Source& s) { own(s.src / "nbr-service-installer", other); },
       "提权资源不是 root 或当前用户所有: nbr-service-installer", true},
      {"the folder of another user", [](Source& s) { own(s.src, other); }, "资源目录不是 root 或当前用户所有: ", true},
      {"a file writable by group", [](Source& s) { chmod((s.src / "nimbarra.cli").c_str(), 0775); },
       "提权资源允许其他用户修改: nimbarra.cli"},
      {"a file writable by others", [](Source& s) { chmod((s.src / "nbr-service-installer").c_str(), 0757); },
       "提权资源允许其他用户修改: nbr-service-installer"},
      {"the folder writable by group", [](Source& s) { chmod(s.src.c_str(), 0775); }, "资源目录允许其他用户修改: "},
      {"the folder writable by others", [](Source& s) { chmod(s.src.c_str(), 0757); }, "资源目录允许其他用户修改: "},
      {"a parent anyone may write", [](Source& s) { chmod(s.up.c_str(), 0777); },
       "资源目录的上级目录允许其他用户修改: "},
      {"a sticky parent anyone may write (/tmp)", [](Source& s) { chmod(s.up.c_str(), 01777); }, ""},
      {"a parent the group may write", [](Source& s) { chmod(s.up.c_str(), 0775); }, ""},
      {"a file that is a link to a good file",
       [](Source& s) {
         fs::rename(s.src / "nimbarra.cli", s.up / "real");
         fs::create_symlink(s.up / "real", s.src / "nimbarra.cli");
       },
       "提权资源不是普通文件: nimbarra.cli"},
      {"a file that is a folder",
       [](Source& s) { fs::remove(s.src / "nimbarra.cli"), fs::create_directory(s.src / "nimbarra.cli"); },
       "提权资源不是普通文件: nimbarra.cli"},
      {"the folder is a link to another user's folder",
       [](Source& s) {
         fs::rename(s.src, s.up / "theirs");
         own(s.up / "theirs", other);
         fs::create_symlink(s.up / "theirs", s.src);
       },
       "资源目录不是 root 或当前用户所有: ", true},
      {"the folder is a link whose target's parent anyone may write",
       [](Source& s) {
         fs::create_directories(s.up / "open");
         chmod((s.up / "open").c_str(), 0777);
         fs::rename(s.src, s.up / "open/src");
         fs::create_symlink(s.up / "open/src", s.src);
       },
       "资源目录的上级目录允许其他用户修改: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !asRoot) continue;
    Source s;
    if (c.change) c.change(s);
    auto r = CheckSafeSource(s.src, Names, user);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, fs::canonical(s.src).string());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.refusal)) << r.error().text();
    EXPECT_NE(r.error().find<UntrustedSource>(), nullptr);

    // The copier refuses the same source before it stages anything.
    fs::create_directories(s.up / "stage");
    const Entry entries[] = {{"nbr-service-installer", 0755}, {"nimbarra.cli", 0755}};
    CopyOptions options{(s.up / "stage").string(), {}};
    options.user = user;
    auto staged = Copy(s.src, entries, options);
    if (c.refusal.starts_with("提权资源不是普通文件")) continue;  // the copier's own words
    ASSERT_FALSE(staged);
    EXPECT_NE(staged.error().find<UntrustedSource>(), nullptr) << staged.error().text();
    EXPECT_TRUE(fs::is_empty(s.up / "stage"));
  }
}

// A folder reached through a link is copied from as resolved: repointing the link after the
// check changes nothing of what is copied.
TEST(SafeSource, CopiesFromTheCheckedFolder) {
  Source s;
  fs::create_symlink(s.src, s.up / "link");
  fs::create_directories(s.up / "stage");
  const Entry entries[] = {{"nimbarra.cli", 0755}};
  CopyOptions options{(s.up / "stage").string(), {}};
  options.user = user;
  options.afterExamine = [&](std::string_view) {
    fs::remove(s.up / "link");
    fs::create_directories(s.up / "evil");
    std::ofstream(s.up / "evil/nimbarra.cli") << "evil";
    fs::create_symlink(s.up / "evil", s.up / "link");
  };
  auto staged = Copy(s.up / "link", entries, options);
  ASSERT_TRUE(staged) << staged.error().text();
  std::ifstream in(staged->dir + "/nimbarra.cli");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "daemon");
  staged->cleanup();
}

class StagingRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    runtime_ = dir_ / "runtime";
    fs::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) v ? setenv(n, v->c_str(), 1) : unsetenv(n);
  }
  TempDir dir_;
  std::string runtime_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(StagingRootTest, TemporaryFolderOnlyWhenSafeAndExecutable) {
  const bool tmpUsable = static_cast<bool>(CheckStagingRoot("/tmp", getuid()));
  std::string safe = dir_ / "safe", open = dir_ / "open", sticky = dir_ / "sticky", theirs = dir_ / "theirs";
  for (const auto& [p, mode] : {std::pair{safe, 0700}, {open, 0777}, {sticky, 01777}, {theirs, 0755}}) {
    fs::create_directories(p);
    chmod(p.c_str(), mode);
  }
  if (asRoot) own(theirs, other);
  const std::string tmp = tmpUsable ? "/tmp" : runtime_;
  struct Case {
    std::optional<std::string> tmpdir;  // unset when empty
    std::string want;
  } cases[] = {
      {std::nullopt, tmp},  {"", tmp},        {"relative/dir", tmp}, {safe, safe},
      {safe + "/./", safe}, {sticky, sticky}, {open, runtime_},      {dir_ / "missing", runtime_},
  };
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("unset"));
    c.tmpdir ? setenv("TMPDIR", c.tmpdir->c_str(), 1) : unsetenv("TMPDIR");
    auto got = StagingRoot(getuid());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  if (asRoot) {
    setenv("TMPDIR", theirs.c_str(), 1);
    EXPECT_EQ(StagingRoot(getuid()).value_or(""), runtime_) << "another user's folder";
  }
  setenv("TMPDIR", open.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(StagingRoot(getuid())) << "no safe folder at all";
  setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
  EXPECT_FALSE(StagingRoot(getuid()));
}

// A temporary folder mounted noexec: root could not run what is staged there.
TEST_F(StagingRootTest, NoexecTemporaryFolderFallsBackToTheRuntimeFolder) {
  std::string noexec = dir_ / "noexec";
  fs::create_directories(noexec);
  if (mount("nbr-noexec", noexec.c_str(), "tmpfs", MS_NOEXEC, "mode=1777") != 0) GTEST_SKIP() << "cannot mount here";
  setenv("TMPDIR", noexec.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  auto refused = CheckStagingRoot(noexec, getuid());
  auto got = StagingRoot(getuid());
  umount(noexec.c_str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "暂存目录所在文件系统禁止执行: " + noexec);
  EXPECT_EQ(got.value_or(""), runtime_);
}

}  // namespace
}  // namespace nbr::privilegedstage
