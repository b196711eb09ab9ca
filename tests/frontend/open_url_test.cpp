// The browser the program opens (about links, the support page) gets the proxy variables as the
// user's preference stands when it opens, not as it stood at start-up. The default browser here
// is a script of the test's own that writes down its environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "frontend/shell_hooks.h"
#include "proxyenv/environment.h"
#include "shell/resident_application.h"

namespace nbr::frontend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStartupProxy = "http://proxy.invalid:3128";
// Set by main before the tests run; the path under which openedWith looks for what the browser
// script wrote.
fs::path gRoot;

// Polls up to 3000 times at 10 ms, about 30 seconds, for the file the script leaves for this page.
// The script renames its finished output into place, so a file that exists is complete. If none
// appears the stream fails to open and the result is an empty string.
std::string openedWith(const std::string& page) {
  fs::path out = gRoot / "out" / (page + ".env");
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenURL, TheBrowserGetsTheProxyVariablesOfItsStart) {
  shell::ResidentOptions options;
  options.uniqueId = "com.harrowfen.nimbarra.openurltest";
  auto app = shell::ResidentApplication::create(options);
  ASSERT_TRUE(app) << app.error().text();
  ShellHooks hooks = makeShellHooks(*app, {});
  const std::string proxy = std::string("http_proxy=") + kStartupProxy + "\n";

  // main applied the environment with true, so this call changes the preference after start-up.
  proxyenv::ApplyProcessEnvironment(false);
  ASSERT_TRUE(hooks.openURL("https://example.invalid/off"));
  std::string off = openedWith("off");
  // The marker shows that the script ran and its output was read. Without this check an empty
  // result would also pass the next one, which only looks for an absence.
  ASSERT_NE(off.find("NBR_OPEN_URL_TEST=1"), std::string::npos) << off;
  EXPECT_EQ(off.find(proxy), std::string::npos) << "the preference is off";

  proxyenv::ApplyProcessEnvironment(true);
  ASSERT_TRUE(hooks.openURL("https://example.invalid/on"));
  std::string on = openedWith("on");
  EXPECT_NE(on.find(proxy), std::string::npos) << on;
  proxyenv::ApplyProcessEnvironment(false);
}

}  // namespace
}  // namespace nbr::frontend

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/nbr-open-url-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  namespace fs = std::filesystem;
  fs::path root = tmpl;
  nbr::frontend::gRoot = root;
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  fs::create_directories(root / "out");
  fs::path browser = root / "browser";
  std::ofstream(browser) << "#!/bin/sh\nenv > \"" << (root / "out").string() << "/${1##*/}.env.part\" && mv \""
                         << (root / "out").string() << "/${1##*/}.env.part\" \"" << (root / "out").string()
                         << "/${1##*/}.env\"\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(root / "data/applications/nbr-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=nbr-test-browser.desktop\n";
  // As the program's entry does, before any thread starts.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The search path is narrowed to the test's folder too, so the browsers installed on the machine
  // are not candidates.
  setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
  setenv("NBR_OPEN_URL_TEST", "1", 1);
  // Must be in the environment before captureStartup runs.
  setenv("http_proxy", nbr::frontend::kStartupProxy, 1);
  nbr::proxyenv::captureStartup();
  nbr::proxyenv::ApplyProcessEnvironment(true);
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  fs::remove_all(root);
  return status;
}
