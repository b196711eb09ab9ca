/*
 * Covers two steps of running the daemon from a temporary copy: CopyDaemonFiles checks a bundle
 * against its manifest and copies the daemon's files with fixed modes, and RunUntilEnd runs a
 * command as a child, forwards termination to it and returns its wait status. The copy tests build
 * a consistent bundle and then spoil one thing at a time. The process tests use real shells and
 * signals, with a marker file to order the steps.
 */
#include "serviceinstall/linuxhelper/transient.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/sha256.h"
#include "serviceinstall/resourcebundle/manifest.h"
#include "temp_dir.h"

namespace nbr::linuxhelper {
namespace {

namespace fs = std::filesystem;
namespace rb = resourcebundle;
using nbr::testing::TempDir;

// Sizes and hashes come from the same strings that are written, so the bundle verifies until a
// file changes. The manifest goes last, once all its entries are collected.
void writeBundle(const TempDir& dir, const std::map<std::string, std::string>& files) {
  rb::Manifest m{1, "15.0.9", "linux", std::string(rb::buildArch()), {}};
  for (const auto& [name, content] : files) {
    dir.write("src/" + name, content);
    m.Resources.push_back({name, static_cast<int64_t>(content.size()), common::sha256Hex(content)});
  }
  dir.write("src/nbr-service-manifest.json", rb::EncodeManifest(m));
}

const std::map<std::string, std::string> daemonFiles = {{"nimbarra.cli", "#!/bin/sh\n"},
                                                        {"nimbarra.caddy", "caddy"},
                                                        {"NBR_rules.ini", "[rules]\n"},
                                                        {"iframe_api", "api"},
                                                        {"iframe_api.js", "js"}};

TEST(CopyDaemonFiles, CopiesWhatWasVerifiedWithItsModes) {
  TempDir dir;
  writeBundle(dir, daemonFiles);
  fs::create_directory(dir / "copy");
  ASSERT_TRUE(CopyDaemonFiles(dir / "src", "15.0.9", dir / "copy"));
  for (const auto& [name, content] : daemonFiles) {
    struct stat st {};
    // lstat does not follow links, so a link in the copy would show its own mode and fail the
    // comparison.
    ASSERT_EQ(lstat((dir / ("copy/" + name)).c_str(), &st), 0) << name;
    bool program = name == "nimbarra.cli" || name == "nimbarra.caddy";
    // The mask keeps the setuid, setgid and sticky bits, so an extra one of those fails too.
    EXPECT_EQ(st.st_mode & 07777, program ? 0755u : 0644u) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "copy/nbr-service-manifest.json"));

  struct Case {
    const char* what;
    std::string version;
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {"a file changed after the manifest", "15.0.9", [&] { dir.write("src/NBR_rules.ini", "[evil]\n"); },
       "校验临时后端资源"},
      {"another version", "15.0.8", [] {}, "校验临时后端资源"},
      {"the manifest leaves out the browser files", "15.0.9",
       [&] {
         // This bundle is rebuilt with a matching manifest, so it passes verification and fails
         // only on the first missing name.
         fs::remove_all(dir / "src");
         writeBundle(dir, {{"nimbarra.cli", "#!/bin/sh\n"}, {"nimbarra.caddy", "c"}, {"NBR_rules.ini", "r"}});
       },
       "临时后端资源清单未列出 iframe_api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders are rebuilt so no case inherits files from the one before; the change comes
    // last because it has to act on a valid bundle.
    fs::remove_all(dir / "src");
    writeBundle(dir, daemonFiles);
    fs::remove_all(dir / "copy");
    fs::create_directory(dir / "copy");
    c.change();
    auto copied = CopyDaemonFiles(dir / "src", c.version, dir / "copy");
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().text().starts_with(c.error)) << copied.error().text();
  }
}

// A stop sent to the installer reaches the daemon, and the installer reports how it ended.
TEST(RunUntilEnd, PassesOnTerminationAndReportsTheEnd) {
  TempDir dir;
  std::string ready = dir / "ready";
  // A separate process plays the installer, so the SIGTERM below does not hit the test runner.
  pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    // The trap is set before the marker file appears, so a signal sent after seeing the file
    // cannot arrive too early. The shell runs the trap once the current sleep ends, hence the
    // short sleeps.
    auto status = RunUntilEnd({"/bin/sh", "-c", "trap 'exit 7' TERM; : > " + ready + "; while :; do sleep 0.05; done"});
    // _exit skips the test runner's exit handlers in the forked copy. 99 stands for a failed run
    // or a daemon killed by a signal.
    _exit(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 99);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  // Only the installer's pid is signalled, so the shell can exit with 7 only if the signal is
  // passed on.
  kill(installer, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(installer, &status, 0), installer);
  ASSERT_TRUE(WIFEXITED(status)) << "the installer died of the signal instead of passing it on";
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // The shell kills itself. Death by signal is a successful result whose wait status tells the
  // signal, whereas a program that cannot be executed gives an error.
  auto killed = RunUntilEnd({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL);
  auto missing = RunUntilEnd({dir / "absent"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("exec: ")) << missing.error().text();
}

}  // namespace
}  // namespace nbr::linuxhelper
