/*
 * Runs Copy on real files in temporary folders: it stages the named files from a source folder in
 * a new private folder, and refuses entries that are not regular files or that change between the
 * check and the copy. The refusal table swaps files at that moment through the afterExamine hook,
 * then looks for leaked descriptors and leftover folders. Some tests change the umask or TMPDIR,
 * which belong to the whole process, and reset them before their first fatal check.
 */
#include "privilegedstage/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "privilegedstage/safe_source.h"
#include "temp_dir.h"

namespace nbr::privilegedstage {
namespace {

using nbr::testing::TempDir;
namespace fs = std::filesystem;

// The count includes the descriptor that the directory iterator itself holds. That is the same in
// every call, so two counts can be compared. Needs Linux's /proc.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Copy, CopiesInOrderWithTheGivenModes) {
  TempDir dir;
  dir.write("src/nimbarra.cli", "daemon");
  dir.write("src/NBR_rules.ini", "rules");
  dir.write("src/other", "not asked for");
  // A source mode of 0400 must not carry over: the copy is expected to have the 0755 asked for.
  fs::permissions(dir / "src/nimbarra.cli", fs::perms::owner_read);  // the copy's mode is ours
  fs::create_directories(dir / "tmp");
  // With this mask a plain create would turn 0755 into 0700.
  umask(077);  // must not narrow the modes
  // 04644 asks for the set-user-ID bit, which must be dropped: the copy is expected to end up as
  // 0644.
  const Entry entries[] = {{"nimbarra.cli", 0755}, {"NBR_rules.ini", 04644}};
  auto staged = Copy(dir / "src", entries, {dir / "tmp", {}});
  umask(022);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(fs::path(staged->dir).parent_path(), fs::path(dir / "tmp"));
  EXPECT_TRUE(fs::path(staged->dir).filename().string().starts_with("nimbarra-" + std::to_string(getuid()) + "-"));
  struct stat st {};
  ASSERT_EQ(stat(staged->dir.c_str(), &st), 0);
  // Only the owner may enter or list the folder, whatever the modes of the files in it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (auto [name, mode, content] : {std::tuple{"nimbarra.cli", 0755u, "daemon"}, {"NBR_rules.ini", 0644u, "rules"}}) {
    // lstat does not follow links, so this looks at the staged entry itself.
    ASSERT_EQ(lstat((staged->dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
    EXPECT_EQ(slurp(staged->dir + "/" + name), content);
  }
  EXPECT_FALSE(fs::exists(staged->dir + "/other"));
  staged->cleanup();
  EXPECT_FALSE(fs::exists(staged->dir));
  // A second call, with the folder already gone, must be harmless.
  staged->cleanup();
}

TEST(Copy, UsesTmpdirOnlyWhenAbsolute) {
  TempDir dir;
  dir.write("src/a", "a");
  const Entry entries[] = {{"a", 0644}};
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string want;
  } cases[] = {{nullptr, "/tmp"}, {"relative/dir", "/tmp"}, {"", "/tmp"}};
  for (const Case& c : cases) {
    if (c.tmpdir)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    // value_or turns a failure into an empty string, which matches no row.
    EXPECT_EQ(StagingRoot(getuid()).value_or(""), c.want);
  }
  // An absolute TMPDIR is used, and Copy without options has to find it by itself. It is unset
  // again before the ASSERT so that later tests do not inherit it.
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto staged = Copy(dir / "src", entries);
  unsetenv("TMPDIR");
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(fs::path(staged->dir).parent_path(), fs::path(dir.path()));
  staged->cleanup();
}

// Every refusal names the entry and leaves no staging folder behind.
TEST(Copy, Refusals) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::function<void(const TempDir&)> prepare;
    std::string message;  // the whole text, or its start when it ends in ": "
    // Runs after an entry was checked and before it is opened, the moment at which a swapped file
    // has to be noticed. Rows that leave it out get an empty function.
    std::function<void(const TempDir&)> afterExamine = {};
  } cases[] = {
      {"empty name", {{"a", 0644}, {"", 0644}}, {}, "无效的提权资源名称"},
      {"dot", {{".", 0644}}, {}, "无效的提权资源名称"},
      {"dot dot", {{"..", 0644}}, {}, "无效的提权资源名称"},
      {"separator", {{"sub/a", 0644}}, {}, "无效的提权资源名称"},
      {"missing", {{"a", 0644}, {"missing", 0644}}, {}, "提权资源不是普通文件: missing"},
      {"symbolic link",
       {{"link", 0755}},
       [](const TempDir& d) { fs::create_symlink(d / "src/a", d / "src/link"); },
       "提权资源不是普通文件: link"},
      {"folder",
       {{"folder", 0755}},
       [](const TempDir& d) { fs::create_directories(d / "src/folder"); },
       "提权资源不是普通文件: folder"},
      {"fifo",
       {{"fifo", 0644}},
       [](const TempDir& d) { mkfifo((d / "src/fifo").c_str(), 0644); },
       "提权资源不是普通文件: fifo"},
      {"replaced by another file after the check",
       {{"a", 0644}},
       {},
       "提权资源在复制前发生变化: a",
       [](const TempDir& d) {
         // Renaming puts a different file under the same name in one step. It is a regular file as
         // well, so its type alone would not give it away.
         d.write("src/a.new", "evil");
         fs::rename(d / "src/a.new", d / "src/a");
       }},
      {"replaced by a link after the check",
       {{"a", 0644}},
       {},
       "打开提权资源 a: ",
       [](const TempDir& d) {
         fs::remove(d / "src/a");
         // Unlike the other two swaps, this one is expected to fail in the open itself: the link
         // must not be followed, even though its target may be readable.
         fs::create_symlink("/etc/hostname", d / "src/a");
       }},
      {"replaced by a fifo after the check",
       {{"a", 0644}},
       {},
       "提权资源在复制前发生变化: a",
       [](const TempDir& d) {
         fs::remove(d / "src/a");
         // Opening a fifo for reading normally blocks until a writer comes. There is none here, so
         // Copy has to open it in a way that returns at once.
         mkfifo((d / "src/a").c_str(), 0644);
       }},
      {"listed twice", {{"a", 0644}, {"a", 0644}}, {}, "创建暂存资源 a: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("src/a", "a");
    fs::create_directories(dir / "tmp");
    if (c.prepare) c.prepare(dir);
    CopyOptions options{dir / "tmp", {}};
    if (c.afterExamine) options.afterExamine = [&](std::string_view) { c.afterExamine(dir); };
    // Taken after the row's preparation and right before Copy, so a difference afterwards comes
    // from Copy.
    size_t fds = openDescriptors();
    auto staged = Copy(dir / "src", c.entries, options);
    EXPECT_EQ(openDescriptors(), fds) << "a descriptor was left open";
    ASSERT_FALSE(staged);
    // These messages end in the system's error text, which is not spelled out in the table, so
    // just the part before it is compared.
    if (c.message.ends_with(": "))
      EXPECT_TRUE(staged.error().text().starts_with(c.message)) << staged.error().text();
    else
      EXPECT_EQ(staged.error().text(), c.message);
    // Matters most for "listed twice", where the first copy of the file has already been staged
    // when the second fails.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "staging folder left behind";
  }
}

TEST(Copy, FailsWhenTheTempRootIsMissing) {
  TempDir dir;
  dir.write("src/a", "a");
  const Entry entries[] = {{"a", 0644}};
  // The root must already exist; Copy fails and does not fall back to another folder.
  EXPECT_FALSE(Copy(dir / "src", entries, {dir / "absent", {}}));
}

}  // namespace
}  // namespace nbr::privilegedstage
