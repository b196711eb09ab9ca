/*
 * Runs readPrivateFileWith on real files in a temporary folder, passing in the function that opens
 * the file. The first test uses the ordinary openReadOnly and compares the outcome for a table of
 * paths and limits. The second passes openers that change the file system at the moment of
 * opening, so a change between inspection and open is reproduced without threads or timing.
 */
#include "credentials/trusted_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

namespace nbr::credentials {
namespace {

using nbr::testing::TempDir;

// Folds success and failure into one string, so a table row can state either outcome in a single
// column.
std::string failureText(const common::Result<std::string>& r) { return r ? "(read ok)" : r.error().text(); }

TEST(TrustedFileTest, PrivateFileChecksTable) {
  TempDir dir;
  std::string good = dir.write("cfg/token", "secret");
  std::filesystem::create_symlink(good, dir / "cfg/link");
  // linkdir/token leads to the same regular file as cfg/token, so that row differs only in its
  // parent being a link.
  std::filesystem::create_symlink(dir / "cfg", dir / "linkdir");
  std::string exact = dir.write("cfg/exact", std::string(4096, 'a'));
  std::string over = dir.write("cfg/over", std::string(4097, 'a'));
  std::filesystem::create_directories(dir / "cfg/folder");

  struct Case {
    const char* name;
    std::string path;
    long long limit;
    std::string want;  // the error text, or "(read ok)"
  };
  const Case cases[] = {
      {"plain file", good, 4096, "(read ok)"},
      {"uncleaned path", dir / "cfg/./../cfg//token", 4096, "(read ok)"},
      {"4096 bytes", exact, 4096, "(read ok)"},
      {"4097 bytes", over, 4096, "控制凭据文件过大"},
      {"symlinked file", dir / "cfg/link", 4096, "控制凭据不是普通文件"},
      {"symlinked parent", dir / "linkdir/token", 4096, "控制凭据父目录不是可信目录"},
      {"folder", dir / "cfg/folder", 4096, "控制凭据不是普通文件"},
      {"relative", "cfg/token", 4096, "控制凭据路径必须是绝对路径"},
      {"empty", "", 4096, "控制凭据路径不能为空"},
      {"zero limit", good, 0, "控制凭据读取上限无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureText(readPrivateFileWith(c.path, c.limit, openReadOnly)), c.want);
  }
  auto missing = readPrivateFileWith(dir / "cfg/none", 4096, openReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::isNotExist(missing.error()));
  EXPECT_EQ(readPrivateFileWith(exact, 4096, openReadOnly)->size(), 4096u);
}

TEST(TrustedFileTest, FileSwappedOrChangedBetweenInspectionAndOpen) {
  TempDir dir;
  std::string path = dir.write("token", "original");
  std::string other = dir.write("other", "intruder");

  // Another file renamed over the path after it was inspected.
  auto swapped = readPrivateFileWith(path, 4096, [&](const std::string& p) {
    // Both files hold 8 bytes, so comparing sizes alone would not notice this swap.
    std::filesystem::rename(other, p);
    return openReadOnly(p);
  });
  EXPECT_EQ(failureText(swapped), "控制凭据文件在校验后被替换");

  // The same file rewritten with another size.
  std::string grown = dir.write("grown", "short");
  auto changed = readPrivateFileWith(grown, 4096, [&](const std::string& p) {
    auto fd = openReadOnly(p);
    // The descriptor belongs to the inspected file, which then grows from 5 to 9 bytes; the
    // temporary stream is flushed and closed before fd is returned.
    std::ofstream(p, std::ios::app) << "more";
    return fd;
  });
  EXPECT_EQ(failureText(changed), "控制凭据文件在校验后发生变化");

  // An open that fails passes its error through.
  auto refused = readPrivateFileWith(path, 4096, [](const std::string&) -> common::Result<int> {
    return common::fail(common::Error::fromErrno(EACCES, "open"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnoValue(), EACCES);
}

}  // namespace
}  // namespace nbr::credentials
