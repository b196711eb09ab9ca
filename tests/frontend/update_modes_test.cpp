// The update modes at start: which arguments end the process, with which status and log line.

#include "frontend/update_modes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/sha256.h"

namespace nbr::frontend {
namespace {

namespace fs = std::filesystem;

// The seams put the log, the executable path and the manager under the test's control, so each row
// is one call of runUpdateStartModes against files in a temporary directory. The rows share that
// directory and run in order: "resume verified" and "pending journal" both use the journal tree,
// so what the first leaves there is what the second starts from.
TEST(UpdateStartModes, Table) {
  char tmpl[] = "/tmp/nbr-update-modes-XXXXXX";
  // mkdtemp writes the final name into the buffer it is given, so tmpl has to be a writable array
  // and dir can be taken from it only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string exe = dir / "frontend";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // row uses it. sum is taken from the same text.
  std::ofstream(exe) << "program";
  const std::string sum = common::sha256Hex("program");
  fs::create_directories(dir / "journal/updates");
  std::ofstream(dir / "journal/updates/update-journal.json") << "{}";
  fs::create_directories(dir / "clean/updates");

  // The bad target row appends a second --update-target-exe with a slash in it; that is its only
  // difference from the recovery form row, so the different error comes from it.
  const std::vector<std::string> helperBase = {"--update-journal=/j", "--update-parent-pid=12",
                                               "--update-target-exe=frontend"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string dataDir;  // "" : the manager cannot be made
    // nullopt means the start goes on, and only then is resumed compared.
    std::optional<int> exit;
    std::string log;
    bool resumed;
  };
  const Case cases[] = {
      {"helper without health check", plus(helperBase, {"--nbr-update-helper"}), "clean", 1,
       "更新 helper 失败: helper 缺少新版本健康校验参数", false},
      {"helper with bad target", plus(helperBase, {"--nbr-update-recover", "--update-target-exe=a/b"}), "clean", 1,
       "更新 helper 失败: helper 参数无效", false},
      {"recovery form", plus(helperBase, {"--nbr-update-recover"}), "clean", 1,
       "更新 helper 失败: 当前平台不支持自动安装", false},
      {"resume without expected version",
       {"--update-health-marker=/m"},
       "clean",
       1,
       "更新后的主程序校验失败: 新主程序版本不匹配：得到 15.0.9，期望 ",
       false},
      {"resume with other bytes",
       {"--update-health-marker=/m", "--update-expected-version=15.0.9",
        "--update-expected-exe-sha256=" + std::string(64, 'a')},
       "clean",
       1,
       "更新后的主程序校验失败: 新主程序 SHA-256 与已校验更新包不一致",
       false},
      {"resume verified",
       {"--update-health-marker=/m", "--update-expected-version=15.0.9", "--update-expected-exe-sha256=" + sum,
        "--update-resume-running"},
       "journal",
       std::nullopt,
       "",
       true},
      {"pending journal",
       {"--startup-hidden"},
       "journal",
       std::nullopt,
       "启动更新恢复 helper 失败: 当前平台不支持自动安装",
       false},
      {"nothing pending", {}, "clean", std::nullopt, "", false},
      {"no manager", {}, "", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    UpdateStartSeams seams;
    seams.log = [&](const std::string& line) { logged.push_back(line); };
    seams.executable = exe;
    seams.newManager = [&]() -> common::Result<std::shared_ptr<appupdate::Manager>> {
      if (c.dataDir.empty()) return common::fail("no configuration directory");
      return std::make_shared<appupdate::Manager>(nullptr, exe, dir / c.dataDir, dir / "dl");
    };
    UpdateStart s = runUpdateStartModes(c.args, "15.0.9", seams);
    EXPECT_EQ(s.exitStatus, c.exit);
    // Comparing the whole list also catches a second line, or a line where none is expected.
    EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    if (!s.exitStatus) {
      EXPECT_EQ(!s.resume.HealthMarker.empty(), c.resumed);
      EXPECT_EQ(s.resume.WasRunning, c.resumed);
    }
  }
  // The pending journal left a result for the next status.
  EXPECT_TRUE(fs::exists(dir / "journal/updates/update-result.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nbr::frontend
