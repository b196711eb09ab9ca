/*
 * Checks that a control token is loaded only when its format, the descriptor's version and the
 * descriptor's credential path are all acceptable. Each case writes real files into a temporary
 * directory, runs the loader and compares the exact error text, with "(ok)" for success. The last
 * test covers where the default paths come from.
 */
#include "credentials/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/base64.h"
#include "credentials/paths.h"
#include "temp_dir.h"

namespace nbr::credentials {
namespace {

using nbr::testing::TempDir;

// 32 bytes make 43 characters of unpadded base64, so cutting to 42 gives a token that is too
// short, and 33 bytes give one that is too long.
const std::string kToken = common::encodeBase64RawURL(std::string(32, '\x5a'));

std::string descriptorFor(const std::string& credentialFile, int schema = 1, const std::string& api = "1.0") {
  common::Json j = {{"schemaVersion", schema},
                    {"apiVersion", api},
                    {"ipc", {{"kind", "unix"}, {"address", "/run/nbr/x/control.sock"}}},
                    {"credentialFile", credentialFile},
                    {"extra", "ignored"}};
  return j.dump();
}

std::string loadError(const Loader& loader) {
  auto r = loader.Load();
  return r ? "(ok)" : r.error().text();
}

// White space around the token is dropped, but padding is refused. The row ending in "+" has the
// right length and fails on the character alone, which is not in the URL alphabet.
TEST(LoaderTest, TokenFormatTable) {
  const std::pair<std::string, std::string> cases[] = {
      {kToken, "(ok)"},
      {kToken + "\n", "(ok)"},
      {"  \t" + kToken + "\r\n", "(ok)"},
      {kToken + "=", "控制凭据格式无效"},
      {kToken.substr(0, 42), "控制凭据格式无效"},
      {common::encodeBase64RawURL(std::string(33, 'x')), "控制凭据格式无效"},
      {kToken.substr(0, 42) + "+", "控制凭据格式无效"},
      {"", "控制凭据格式无效"},
  };
  for (const auto& [token, want] : cases) {
    SCOPED_TRACE(token);
    TempDir dir;
    std::string tokenPath = dir.write("config/control.token", token);
    std::string descriptor = dir.write("run/control.json", descriptorFor(tokenPath));
    Loader loader{descriptor, tokenPath};
    EXPECT_EQ(loadError(loader), want);
    if (want == "(ok)") {
      EXPECT_EQ(loader.Load()->token, kToken);
    }
  }
}

// Paths are compared after normalising, so "./" and doubled slashes still match, while a relative
// path does not. A JSON null counts as a descriptor without a version, unlike an array, which is
// invalid.
TEST(LoaderTest, DescriptorRulesTable) {
  TempDir dir;
  std::string tokenPath = dir.write("config/control.token", kToken);
  const std::pair<std::string, std::string> cases[] = {
      {descriptorFor(dir / "config/./control.token"), "(ok)"},
      {descriptorFor(dir.path() + "//config//control.token"), "(ok)"},
      {descriptorFor("config/control.token"), "控制凭据位置与受信配置不一致"},
      {descriptorFor(dir / "other/control.token"), "控制凭据位置与受信配置不一致"},
      {descriptorFor(""), "控制凭据位置与受信配置不一致"},
      {descriptorFor(tokenPath, 2), "控制连接描述版本不受支持"},
      {descriptorFor(tokenPath, 1, ""), "控制连接描述版本不受支持"},
      {"{\"schemaVersion\":", "控制连接描述无效"},
      {"[1]", "控制连接描述无效"},
      {"{\"schemaVersion\":\"1\"}", "控制连接描述无效"},
      {"null", "控制连接描述版本不受支持"},
  };
  for (const auto& [descriptor, want] : cases) {
    SCOPED_TRACE(descriptor);
    std::string path = dir.write("run/control.json", descriptor);
    EXPECT_EQ(loadError(Loader{path, tokenPath}), want);
  }
  EXPECT_EQ(loadError(Loader{"", tokenPath}), "控制凭据路径未配置");
}

TEST(LoaderTest, DefaultPathsFollowTheEnvironment) {
  const char* oldHome = getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_CONFIG_HOME");
  auto paths = DefaultPaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->credentialPath, "/home/u/.config/Nimbarra/control.token");
  EXPECT_EQ(paths->descriptorPath, "/run/nbr/" + std::to_string(getuid()) + "/control.json");
  setenv("XDG_CONFIG_HOME", "/xdg/", 1);
  EXPECT_EQ(DefaultPaths()->credentialPath, "/xdg/Nimbarra/control.token");
  // A relative directory is an error; it does not fall back to HOME, which is still set here.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_FALSE(DefaultPaths());
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(DefaultPaths());
  setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace nbr::credentials
