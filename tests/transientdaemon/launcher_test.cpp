/*
 * Runs the launcher end to end with shell scripts in place of pkexec and the daemon. The scripts
 * write their arguments, environment and folder to files in the test's temporary folder, and a
 * test reads those files back after it has waited for the exit; reading earlier would race with
 * the scripts. The refusal cases check the opposite: neither a record of a run nor a staging
 * folder may appear. The last two tests call the bundle folder search and the default
 * configuration directly, without starting a process.
 */
#include "transientdaemon/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "privilegedstage/root_owned.h"

namespace nbr::transientdaemon {
namespace {

using common::Context;
using nbr::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty list, so a caller's .at(0) throws and fails the test
// when the script never wrote its record.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Failure has two layers here: Receive gives nothing when the ten seconds run out, which becomes
// "no exit", while an exit that did arrive is returned as it is, success or error. The result is
// taken out of the queue, so call this once per child.
common::Status waitExit(ChildProcess& p) {
  auto r = p.Done()->Receive(Context::withTimeout(Context::background(), 10s));
  if (!r) return common::fail("no exit");
  return *r;
}

// A bundle in `dir_/res`, a fake pkexec that runs its arguments, and staging under `dir_/tmp`.
class Launch : public ::testing::Test {
 protected:
  // The / of dir_ binds tighter than +, so each path is spliced in complete. The redirections use
  // >, so a second launch in the same test replaces what the first one recorded.
  void SetUp() override {
    // The daemon records its arguments and where it ran from, then ends.
    testing::writeBundle(dir_ / "res", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ / "args" + "\nenv > " +
                                           dir_ / "env" + "\ndirname \"$0\" > " + dir_ / "ran" + "\n");
    // exec replaces the fake with the command it was given, so the exit status the launcher sees
    // is the installer's and, after that script's own exec, the daemon's.
    testing::writeScript(dir_ / "bin/pkexec", "printf '%s\\n' \"$@\" > " + dir_ / "pkexec-args" + "\nexec \"$@\"\n");
    fs::create_directories(dir_ / "tmp");
  }
  // The version must equal writeBundle's default, because it is checked against the manifest. The
  // descriptor and credential paths are text that the scripts pass along without opening. PATH is
  // needed for env and dirname, which the daemon script runs by name.
  LauncherConfig config() {
    LauncherConfig c;
    c.descriptorPath = "/run/user/1000/nimbarra/control.json";
    c.credentialPath = "/home/ann/.config/Nimbarra/token";
    c.resourceDir = dir_ / "res";
    c.pkexecPath = dir_ / "bin/pkexec";
    c.version = "15.0.9";
    c.uid = 1000;
    c.env = {"PATH=/usr/bin:/bin", "MARK=1"};
    c.tempRoot = dir_ / "tmp";
    return c;
  }
  TempDir dir_;
};

// pkexec runs the staged installer's transient request, which runs the daemon (here the fixture's
// installer, from the staging copy itself).
TEST_F(Launch, StagedBundleGoesThroughTheInstaller) {
  LinuxLauncher launcher(config());
  auto p = launcher.Start();
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(waitExit(**p));
  std::string staged = lines(dir_ / "ran").at(0);
  EXPECT_EQ(fs::path(staged).parent_path(), fs::path(dir_ / "tmp"));
  EXPECT_EQ(launcher.lastRunDir(), staged);
  // The runtime folder is the parent of descriptorPath: /run/user/1000/nimbarra/control.json gives
  // /run/user/1000/nimbarra.
  EXPECT_EQ(lines(dir_ / "pkexec-args"),
            (std::vector<std::string>{staged + "/nbr-service-installer", "transient", "1000", "/run/user/1000/nimbarra",
                                      "/home/ann/.config/Nimbarra/token"}));
  // The fixture's installer builds this list: its $3 becomes --runtime-dir and, with /control.sock
  // added, --ipc; its $2 becomes --allowed-uid. The last two paths follow the folder the installer
  // itself ran from.
  std::vector<std::string> want = {"--control-only",
                                   "--runtime-dir",
                                   "/run/user/1000/nimbarra",
                                   "--credential-file",
                                   "/home/ann/.config/Nimbarra/token",
                                   "--ipc",
                                   "/run/user/1000/nimbarra/control.sock",
                                   "--allowed-uid",
                                   "1000",
                                   "--caddy",
                                   staged + "/nimbarra.caddy",
                                   "--rules",
                                   staged + "/NBR_rules.ini"};
  EXPECT_EQ(lines(dir_ / "args"), want);
  auto env = lines(dir_ / "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "MARK=1"), env.end());
  // No polling here: the staging folder has to be gone by the time the exit result can be
  // received.
  EXPECT_FALSE(fs::exists(staged)) << "the staging folder outlived the process";
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Launch, RootOwnedBundleRunsInPlace) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  fs::path base = fs::current_path() / ("launch-test-" + std::to_string(getpid()));
  if (!privilegedstage::CheckRootOwnedPath(fs::current_path())) GTEST_SKIP() << "working folder not root-owned";
  fs::create_directories(base);
  // Set explicitly because the umask decides the mode create_directories leaves; with umask 002
  // the folder would be group-writable and the bundle would be staged.
  chmod(base.c_str(), 0755);
  // Without options fs::copy takes the files directly inside the folder and no subfolders, which
  // is enough because the bundle is flat.
  fs::copy(dir_ / "res", base / "res");
  LauncherConfig c = config();
  c.resourceDir = base / "res";
  LinuxLauncher launcher(c);
  auto p = launcher.Start();
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(waitExit(**p));
  EXPECT_EQ(lines(dir_ / "ran").at(0), (base / "res").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a root-owned bundle was staged";
  EXPECT_TRUE(fs::exists(base / "res/nimbarra.cli")) << "the bundle itself was cleaned up";
  // Reached through a link the user could repoint, it runs from the folder that was checked.
  fs::create_symlink(base, dir_ / "link");
  LauncherConfig linked = c;
  linked.resourceDir = dir_ / "link/res";
  // The launcher is a temporary that ends with this statement; the child it returned goes on and
  // is waited on below.
  auto viaLink = LinuxLauncher(linked).Start();
  ASSERT_TRUE(viaLink) << viaLink.error().text();
  ASSERT_TRUE(waitExit(**viaLink));
  EXPECT_EQ(lines(dir_ / "ran").at(0), (base / "res").string());
  EXPECT_EQ(lines(dir_ / "args").back(), (base / "res/NBR_rules.ini").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // Below a folder its group may write, the same bundle is no longer root's alone: staged again
  // (a file others may write would be refused outright).
  chmod(base.c_str(), 0775);
  // The same launcher object now decides differently, so ownership has to be checked at each Start
  // and not once at construction.
  auto again = launcher.Start();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(waitExit(**again));
  EXPECT_EQ(fs::path(lines(dir_ / "ran").at(0)).parent_path(), fs::path(dir_ / "tmp"));
  // base lies in the working folder, outside dir_, so the temporary folder's clean-up does not
  // cover it.
  fs::remove_all(base);
}

// Each refusal happens before anything runs or is staged.
TEST_F(Launch, RefusalsBeforeStaging) {
  struct Case {
    const char* what;
    // Gets both the folder and the configuration, so a case can spoil either the files on disk or
    // what the launcher is told.
    std::function<void(const TempDir&, LauncherConfig&)> change;
    std::string message;
  } cases[] = {
      {"no pkexec", [](const TempDir&, LauncherConfig& c) { c.pkexecPath.clear(); },
       "当前桌面环境没有可用的 polkit 图形授权"},
      {"file missing", [](const TempDir& d, LauncherConfig&) { fs::remove(d / "res/iframe_api.js"); },
       "临时后端进程资源缺失或不是普通文件"},
      {"file replaced by a link",
       [](const TempDir& d, LauncherConfig&) {
         fs::rename(d / "res/nimbarra.caddy", d / "caddy");
         fs::create_symlink(d / "caddy", d / "res/nimbarra.caddy");
       },
       "临时后端进程资源缺失或不是普通文件"},
      {"installer missing", [](const TempDir& d, LauncherConfig&) { fs::remove(d / "res/nbr-service-installer"); },
       "临时后端进程资源缺失或不是普通文件"},
      {"file changed", [](const TempDir& d, LauncherConfig&) { d.write("res/NBR_rules.ini", "changed"); },
       "临时后端进程资源完整性校验失败"},
      {"other version", [](const TempDir&, LauncherConfig& c) { c.version = "15.0.8"; },
       "临时后端进程资源完整性校验失败"},
      {"manifest without the browser files",
       [](const TempDir& d, LauncherConfig&) {
         // The three entries match the files on disk, with the daemon rewritten to "x" just below,
         // so the sizes and hashes agree and the absent entries are what gets refused.
         std::ofstream(d / "res/nbr-service-manifest.json") << testing::manifestFor(
             {{"nimbarra.cli", "x"}, {"nimbarra.caddy", "#!/bin/sh\n"}, {"NBR_rules.ini", "[rules]\n"}}, "15.0.9");
         d.write("res/nimbarra.cli", "x");
       },
       "临时后端进程资源完整性校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    // writeBundle alone would not undo a case: writing to nimbarra.caddy while it is a link would
    // follow the link and leave it in place, and the next case would fail for the wrong reason.
    fs::remove_all(dir_ / "res");
    SetUp();
    LauncherConfig cfg = config();
    c.change(dir_, cfg);
    auto p = LinuxLauncher(cfg).Start();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.message);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    // No case in this test gets as far as the daemon, so a record here could not be left over from
    // an earlier one.
    EXPECT_FALSE(fs::exists(dir_ / "args")) << "something ran";
  }
}

TEST_F(Launch, StagingFailureIsWrapped) {
  LauncherConfig c = config();
  // mkdtemp does not create missing parent folders, so this root makes the staging step itself
  // fail after the bundle has passed its checks.
  c.tempRoot = dir_ / "absent";
  auto p = LinuxLauncher(c).Start();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("暂存临时后端资源: mkdtemp ")) << p.error().text();
}

TEST_F(Launch, PkexecExits) {
  struct Case {
    const char* pkexec;
    std::string text;
  } cases[] = {
      {"exit 126\n", "用户取消了 polkit 管理员授权"},
      {"echo 'Not authorized' >&2; exit 127\n",
       "未获得 polkit 管理员授权；请确认桌面已运行授权代理并使用管理员账户认证: Not authorized"},
      {"exit 0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkexec);
    testing::writeScript(dir_ / "bin/pkexec", c.pkexec);
    auto p = LinuxLauncher(config()).Start();
    // Start succeeds even when authorization is refused, because pkexec did run; the refusal
    // arrives later as the exit result.
    ASSERT_TRUE(p);
    common::Status r = waitExit(**p);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.text);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "staging folder left behind";
  }
}

TEST(BundleDir, FirstFolderWithTheDaemon) {
  TempDir dir;
  std::string base = dir / "opt/app/bin";
  fs::create_directories(base);
  auto candidates = BundleDirCandidates(base);
  // Must stop the test on failure, since the fixed indexes below would otherwise read past the
  // end.
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[3], "/var/lib/Nimbarra/app/resources");
  EXPECT_EQ(candidates[5], "/usr/lib/nbr/resources");
  // None: the base itself, cleaned.
  EXPECT_EQ(ChooseBundleDir(base + "/", {base + "/resources"}), base);
  dir.write("opt/app/lib/nbr/resources/nimbarra.cli", "d");
  // The search begins at opt/app/bin and finds lib beside it. From here each added daemon file
  // moves the answer to a folder earlier in the order, while the ones found before stay in place.
  EXPECT_EQ(ChooseBundleDir(base, candidates), dir / "opt/app/lib/nbr/resources");
  dir.write("opt/app/lib/Nimbarra/resources/nimbarra.cli", "d");
  EXPECT_EQ(ChooseBundleDir(base, candidates), dir / "opt/app/lib/Nimbarra/resources");
  // A link does not count.
  fs::create_directories(base + "/resources");
  fs::create_symlink(dir / "opt/app/lib/nbr/resources/nimbarra.cli", base + "/resources/nimbarra.cli");
  EXPECT_EQ(ChooseBundleDir(base, candidates), dir / "opt/app/lib/Nimbarra/resources");
  // A regular file in the base folder wins although both lib folders still hold a daemon.
  dir.write("opt/app/bin/nimbarra.cli", "d");
  EXPECT_EQ(ChooseBundleDir(base, candidates), base);
}

TEST(DefaultLauncher, DropsWhatSteersARootProcess) {
  setenv("APPIMAGE", "/home/ann/app.AppImage", 1);
  setenv("NBR_TEST_MARK", "kept", 1);
  LauncherConfig c = DefaultLauncherConfig({"/run/user/1000/nimbarra/control.json", "/tok", {}, {}}, "15.0.9");
  // The variables can go at once because the configuration already holds its own copy of the
  // environment.
  unsetenv("APPIMAGE");
  unsetenv("NBR_TEST_MARK");
  auto has = [&](std::string_view prefix) {
    return std::any_of(c.env.begin(), c.env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_FALSE(has("APPIMAGE="));
  EXPECT_TRUE(has("NBR_TEST_MARK=kept"));
  EXPECT_EQ(c.uid, getuid());
  EXPECT_EQ(c.version, "15.0.9");
  // Depends on the machine running the test: without pkexec the path is empty, otherwise it has to
  // be absolute.
  EXPECT_TRUE(c.pkexecPath.empty() || c.pkexecPath.starts_with("/"));
}

}  // namespace
}  // namespace nbr::transientdaemon
