// The proxy preference read at start from the daemon's settings document: only a stored true
// turns it on; anything else, however malformed, leaves it off without harm.

#include "frontend/proxy_preference.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "temp_dir.h"

namespace nbr::frontend {
namespace {

// The text is inserted unchecked, so a case can pass a list or broken JSON. The two closing braces
// are still added: the "cut short" case opens three objects and closes two.
std::string withNetwork(const std::string& network) {
  return R"({"schemaVersion":1,"settings":{"network":)" + network + "}}";
}

TEST(ProxyPreference, OnlyAStoredTrueTurnsItOn) {
  // The brackets balance, so this value is well-formed JSON and its depth of 100000 is the only
  // reason to refuse the document.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    std::string content;
    bool use;
  };
  // Several of the refused documents do contain a true under the right key, but in a list, before
  // garbage or beside an invalid byte. They would pass a reader that merely searched for the key.
  const Case cases[] = {
      {"true", withNetwork(R"({"useProxyEnvironment":true})"), true},
      {"false", withNetwork(R"({"useProxyEnvironment":false})"), false},
      {"true beside a value nested too deep",
       R"({"deep":)" + deep + R"(,"settings":{"network":{"useProxyEnvironment":true}}})", false},
      {"key missing", withNetwork("{}"), false},
      {"network missing", R"({"settings":{}})", false},
      {"the text \"true\"", withNetwork(R"({"useProxyEnvironment":"true"})"), false},
      {"the number 1", withNetwork(R"({"useProxyEnvironment":1})"), false},
      {"null", withNetwork(R"({"useProxyEnvironment":null})"), false},
      {"network a list", withNetwork(R"([{"useProxyEnvironment":true}])"), false},
      {"settings null", R"({"settings":null})", false},
      {"top level a list", R"([{"settings":{"network":{"useProxyEnvironment":true}}}])", false},
      {"cut short", withNetwork(R"({"useProxyEnvironment":true)"), false},
      {"trailing garbage", withNetwork(R"({"useProxyEnvironment":true})") + "x", false},
      {"not UTF-8", R"({"k":")" + std::string("\xff") + R"(","settings":{"network":{"useProxyEnvironment":true}}})",
       false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so none can read the config.json of the one before.
    nbr::testing::TempDir dir;
    dir.write("config.json", c.content);
    EXPECT_EQ(loadProxyEnvironmentPreference(dir.path()), c.use);
  }

  nbr::testing::TempDir dir;
  EXPECT_FALSE(loadProxyEnvironmentPreference(dir.path())) << "no file";
  EXPECT_FALSE(loadProxyEnvironmentPreference(dir / "missing")) << "no folder";
  // Comes after the "no file" check because it uses the same folder: from here on the path exists
  // but cannot be read as a file.
  ASSERT_EQ(mkdir((dir / "config.json").c_str(), 0755), 0);
  EXPECT_FALSE(loadProxyEnvironmentPreference(dir.path())) << "a folder in its place";
}

}  // namespace
}  // namespace nbr::frontend
