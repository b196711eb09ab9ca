#include "frontend/shell_hooks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace nbr::frontend {
namespace {

namespace fs = std::filesystem;

// The daemon proposes the file name: a path in it never leads the file out of the chosen folder.
TEST(AutomationSaveFolder, KeepsOnlyTheProposedBaseName) {
  char tmpl[] = "/tmp/nbr-save-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  ShellHooks hooks;
  useAutomationSaveFolder(hooks, dir / "in");
  fs::create_directory(dir / "in");
  struct Case {
    const char* proposed;
    const char* saved;
  } cases[] = {
      {"root.crt", "root.crt"},
      {"../escape.crt", "escape.crt"},
      {"/etc/abs.crt", "abs.crt"},
      {"sub/..", "export"},
      {"", "export"},
      {"a/b/", "export"},
  };
  for (const auto& c : cases) {
    auto path = hooks.saveCertificate(c.proposed, "x");
    ASSERT_TRUE(path) << c.proposed;
    EXPECT_EQ(*path, (dir / "in" / c.saved).string()) << c.proposed;
    EXPECT_TRUE(fs::exists(*path));
  }
  EXPECT_FALSE(fs::exists(dir / "escape.crt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nbr::frontend
