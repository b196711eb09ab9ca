/*
 * Checks the Linux service adapter against a scratch folder that stands in for the system. The
 * fixture writes resources, a unit and installed versions, points a config at them and supplies a
 * fake runner, so a test sees which program and arguments would have run. Status tests vary the
 * files, while action tests vary the runner's result, the context or the file permissions; an
 * empty recorded program means nothing ran. Tables that change files clear them before each row,
 * since the adapter reads state from disk. The later tests call the folder choice, runner, stager
 * and bundle check directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/sha256.h"
#include "privilegedstage/root_owned.h"
#include "serviceinstall/linuxadapter/adapter.h"
#include "serviceinstall/linuxadapter/bundle_check.h"
#include "serviceinstall/linuxadapter/failure.h"
#include "serviceinstall/linuxadapter/resource_dir.h"
#include "serviceinstall/linuxadapter/runner.h"
#include "serviceinstall/linuxadapter/staging.h"
#include "temp_dir.h"

namespace nbr::linuxadapter {
namespace {

using common::Context;
using common::ContextPtr;
using nbr::testing::TempDir;
using serviceinstall::ActionResult;
using serviceinstall::InstallOptions;
using serviceinstall::Snapshot;
namespace fs = std::filesystem;

// Expected without pkexec when a terminal command can still do the job: installing needs the
// resource installer to be the managed one, removing needs an installer file at the managed path.
constexpr const char* Sudo = "图形 polkit 授权不可用；可复制固定 sudo 命令在终端完成操作";
constexpr const char* NoTerminal = "图形 polkit 授权不可用，且当前资源位置不支持终端降级";

// Size and digest are computed from the daemon text given, so the manifest matches a file with
// just that content. A test breaks a bundle by rewriting the file afterwards and leaving the
// manifest alone.
std::string manifestFor(const std::string& daemon, const std::string& version) {
  return R"({"schemaVersion":1,"version":")" + version + R"(","os":"linux","arch":")" +
         std::string(resourcebundle::buildArch()) + R"(","resources":[{"name":"nimbarra.cli","size":)" +
         std::to_string(daemon.size()) + R"(,"sha256":")" + common::sha256Hex(daemon) + R"("}]})";
}

// Rendered by the real plan and unit code, so the adapter reads back a definition it accepts as
// current. Both results are dereferenced directly, so the version must be one they accept.
std::string unitText(const std::string& version) {
  auto plan = installlocation::NewPlan("auto", "var-lib", "", "default_compatibility", "disabled", version);
  return *systemdunit::Spec{1000, "/home/ann"}.Render(*plan);
}

// A resource folder, a unit folder, a managed installer and installed version folders, all in a
// scratch folder; the runner is a fake that records its call.
class Adapter : public ::testing::Test {
 protected:
  // Writes no installer: an installed version folder passes its check with just the daemon and a
  // matching manifest.
  void writeBundle(const std::string& sub, const std::string& version) {
    dir_.write(sub + "/nimbarra.cli", daemon_);
    dir_.write(sub + "/nbr-service-manifest.json", manifestFor(daemon_, version));
  }
  void writeResources() {
    writeBundle("res", "15.0.9");
    dir_.write("res/nbr-service-installer", "#!/bin/sh\n");
  }
  // The uid in the unit's name must agree with the one in config(), or the adapter would not find
  // the unit. The version folder can lie in the scratch folder because installRoot is put before
  // the absolute path that the unit names.
  void writeInstalled(const std::string& version) {
    dir_.write("units/nbr-1000.service", unitText(version));
    writeBundle("var/lib/Nimbarra/app/versions/" + version, version);
  }
  // Each call builds a fresh config, so a test can change one field without affecting the next
  // adapter. The runner captures this, so an adapter must not outlive the fixture.
  AdapterConfig config() {
    AdapterConfig c;
    c.version = "15.0.9";
    c.uid = 1000;
    c.resourceDir = dir_ / "res";
    c.pkexecPath = "/usr/bin/pkexec";
    c.unitDirectory = dir_ / "units";
    c.managedInstallerPath = dir_ / "managed/nbr-service-installer";
    c.installRoot = dir_.path();
    // The fixture creates none of these four paths, so the SELinux state and other facts of the
    // test machine cannot sway the results.
    c.facts = {dir_ / "no-selinux", dir_ / "no-selinux/enforce", dir_ / "usr-local", dir_ / "os-release"};
    c.runCommand = [this](const ContextPtr&, const std::string& program, const std::vector<std::string>& args) {
      program_ = program;
      args_ = args;
      // Looked up during the call because the adapter removes the staging folder before it
      // returns; a later check would find nothing.
      stagedPresent_ = !args.empty() && fs::exists(args[0]);
      return result_;
    };
    return c;
  }

  TempDir dir_;
  std::string daemon_ = "#!/bin/sh\necho daemon\n";
  // What the fake runner returns. The default value is success; the failure table assigns an error
  // instead.
  common::Status result_;
  // Still empty means the runner was not called, so it has to be cleared before a test asserts
  // that after an earlier run.
  std::string program_;
  std::vector<std::string> args_;
  bool stagedPresent_ = false;
};

// Each row builds one state on disk, asks for Status once and compares the answer. Missing pkexec
// does not change the reported state; it shows in the code, the message and the flags.
TEST_F(Adapter, StatusRows) {
  enum Resources { Good, Missing, Tampered };
  struct Case {
    const char* name;
    std::string unit;  // "": none; a version renders a managed unit; anything else is written as is
    bool versionDir;
    Resources resources;
    bool pkexec;
    // True when the resource installer is itself the managed installer, which allows a terminal
    // install.
    bool helperManaged;
    // True when a file exists at the managed path, which allows a terminal uninstall once a
    // service is present.
    bool managedUsable;
    const char* state;
    const char* code;
    const char* message;
    const char* installed;
    const char* available;
    bool canInstall, canUninstall, canInstallTerminal, canUninstallTerminal;
  } cases[] = {
      {"fresh", "", false, Good, true, false, false, "not_installed", "",
       "尚未安装可选的 Nimbarra systemd 开机服务；打开程序时仍会按需启动临时后端", "", "15.0.9", true, false, false,
       false},
      {"no resources", "", false, Missing, true, false, false, "not_installed", "service_resource_missing",
       "当前构建未包含 polkit 服务安装资源", "", "", false, false, false, false},
      {"tampered resources", "", false, Tampered, true, false, false, "not_installed",
       "service_resource_integrity_failed", "服务资源清单、目标或 SHA-256 校验未通过", "", "", false, false, false,
       false},
      {"no pkexec", "", false, Good, false, false, true, "not_installed", "service_authorization_unavailable",
       NoTerminal, "", "15.0.9", false, false, false, false},
      {"no pkexec, managed installer", "", false, Good, false, true, true, "not_installed",
       "service_authorization_unavailable", Sudo, "", "15.0.9", false, false, true, false},
      {"unreadable unit", "[Service]\nExecStart=/bin/true\n", false, Good, true, false, false, "repair_required",
       "service_unit_invalid", "systemd 服务已安装，但 unit 未指向受管版本目录", "", "15.0.9", true, true, false,
       false},
      {"legacy folder", "ExecStart=\"/usr/lib/Nimbarra/versions/14.0.0/nimbarra.cli\" \"--start-service\"\n", false,
       Good, true, false, true, "repair_required", "service_install_path_upgrade_required",
       "systemd 服务仍使用旧程序目录，请修复后迁移到 Nimbarra", "14.0.0", "15.0.9", true, true, false, true},
      {"old definition",
       "ExecStart=\"/var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli\"\nUMask=0022\nRuntimeDirectoryPreserve=yes\n",
       true, Good, true, false, false, "repair_required", "service_autostart_upgrade_required",
       "systemd unit 仍是旧定义，请修复后自动启动网络服务", "15.0.9", "15.0.9", true, true, false, false},
      {"version folder missing", "15.0.9", false, Good, true, false, false, "repair_required",
       "service_install_integrity_failed", "systemd 服务已安装，但版本目录完整性校验失败", "", "15.0.9", true, true,
       false, false},
      {"no trusted repair resources", "15.0.9", true, Tampered, true, false, false, "repair_required",
       "service_resource_integrity_failed", "systemd 服务已安装，但缺少受信的修复资源", "15.0.9", "", false, true,
       false, false},
      {"installed, no pkexec", "15.0.9", true, Good, false, false, false, "installed_offline",
       "service_authorization_unavailable", NoTerminal, "15.0.9", "15.0.9", false, false, false, false},
      {"installed, no pkexec, managed usable", "15.0.9", true, Good, false, false, true, "installed_offline",
       "service_authorization_unavailable", Sudo, "15.0.9", "15.0.9", false, false, false, true},
      {"same version", "15.0.9", true, Good, true, false, false, "installed_offline", "",
       "当前用户的 systemd 自动服务已安装，将自动启动网络服务", "15.0.9", "15.0.9", true, true, false, false},
      {"other version", "15.0.8", true, Good, true, false, false, "installed_offline", "",
       "systemd 服务版本与当前 AppImage 不一致，启动时将请求升级", "15.0.8", "15.0.9", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous row would otherwise count as part of this row's installation.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    if (c.resources != Missing) writeResources();
    // One extra byte makes 23 bytes where the manifest says 22, and the digest differs as well.
    if (c.resources == Tampered) dir_.write("res/nimbarra.cli", daemon_ + "x");
    if (c.managedUsable) dir_.write("managed/nbr-service-installer", "#!/bin/sh\n");
    // A version such as 15.0.9 holds no equals sign, while each raw unit text in the table does,
    // so the sign tells the two uses of the field apart.
    bool rendered = !c.unit.empty() && c.unit.find('=') == std::string::npos;
    if (rendered && c.versionDir) writeInstalled(c.unit);
    if (rendered && !c.versionDir) dir_.write("units/nbr-1000.service", unitText(c.unit));
    if (!rendered && !c.unit.empty()) dir_.write("units/nbr-1000.service", c.unit);
    // Gives the old-definition row the folder its unit names, so that the unit's text is the one
    // thing left to complain about.
    if (!rendered && c.versionDir) writeBundle("var/lib/Nimbarra/app/versions/15.0.9", "15.0.9");
    AdapterConfig cfg = config();
    if (!c.pkexec) cfg.pkexecPath.clear();
    if (c.helperManaged) cfg.managedInstallerPath = dir_ / "res/nbr-service-installer";

    Snapshot s = LinuxAdapter(cfg).Status(Context::background());
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.ErrorCode, c.code);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.InstalledVersion, c.installed);
    EXPECT_EQ(s.AvailableVersion, c.available);
    EXPECT_EQ(s.Manager, "systemd / polkit");
    EXPECT_EQ(s.CanInstall, c.canInstall);
    EXPECT_EQ(s.CanUninstall, c.canUninstall);
    EXPECT_EQ(s.CanInstallTerminal, c.canInstallTerminal);
    EXPECT_EQ(s.CanUninstallTerminal, c.canUninstallTerminal);
    // Changing the location is an install with another mode, so it is possible exactly when either
    // way of installing is.
    EXPECT_EQ(s.CanChangeLocation, c.canInstall || c.canInstallTerminal);
    // The location comes from the unit's program path, not from an intact folder: the row with a
    // missing version folder still expects var-lib, while the legacy path under /usr/lib expects
    // an empty location.
    bool varLib = rendered || c.unit.find("/var/lib/Nimbarra/app/versions/") != std::string::npos;
    EXPECT_EQ(s.InstalledLocation, varLib ? "var-lib" : "");
    EXPECT_FALSE(s.RecommendedLocation.empty());
  }
}

// Feeds one failure through the runner for each row and checks how it is reported. The state
// follows what is on disk, except that the two rollback exits, 21 and 28, give repair_required
// although the unit and its version folder are intact.
TEST_F(Adapter, InstallerFailureMapping) {
  enum Ending { Exit, Deadline, Cancel };
  struct Case {
    const char* action;
    Ending ending;
    // Codes 20 to 28 come from the installer and name a cause. 126 and 127 come from pkexec itself
    // and are reported as a cancelled request and as missing authorisation. The other codes, 1 and
    // 3 here, give the action's general failure, followed by the trimmed output if there is some.
    int exit;
    std::string output;
    // Whether an intact service exists beforehand. It separates the two rows with exit 23: one
    // ends as not_installed, the other as installed_offline.
    bool unit;
    const char* state;
    const char* code;
    std::string message;
  } cases[] = {
      {"install", Deadline, 0, "", false, "not_installed", "service_install_timeout", "服务安装授权等待超时"},
      {"restart", Deadline, 0, "", true, "installed_offline", "service_restart_timeout", "服务重启授权等待超时"},
      {"uninstall", Cancel, 0, "", true, "installed_offline", "service_uninstall_cancelled", "服务卸载请求已取消"},
      {"install", Exit, 20, "", false, "not_installed", "service_install_readiness_failed",
       "新控制服务未通过版本握手；安装帮助程序已恢复操作前状态"},
      {"restart", Exit, 20, "", true, "installed_offline", "service_restart_readiness_failed",
       "systemd 已执行重启，但新后端未通过版本握手"},
      {"uninstall", Exit, 21, "", true, "repair_required", "service_uninstall_rollback_failed",
       "新控制服务未通过启动检查，且安装帮助程序无法完整回退"},
      {"install", Exit, 22, "", false, "not_installed", "service_install_location_invalid", "后台服务安装位置选项无效"},
      {"install", Exit, 23, "", false, "not_installed", "service_install_location_unavailable",
       "所选后台服务安装位置不可用"},
      // A failed upgrade keeps the earlier installation.
      {"install", Exit, 23, "", true, "installed_offline", "service_install_location_unavailable",
       "所选后台服务安装位置不可用"},
      {"install", Exit, 24, "", false, "not_installed", "service_install_location_context_failed",
       "所选安装位置的 SELinux 上下文无法恢复"},
      {"install", Exit, 25, "", false, "not_installed", "service_install_location_exec_failed",
       "systemd 无法执行所选位置的后台服务"},
      {"install", Exit, 26, "", false, "not_installed", "service_install_location_fallback_exhausted",
       "自动选择的两个后台服务安装位置均不可用"},
      {"install", Exit, 27, "", true, "installed_offline", "service_install_location_migration_failed",
       "后台服务迁移未完成，已恢复原安装位置和服务"},
      {"install", Exit, 28, "", true, "repair_required", "service_install_location_rollback_failed",
       "后台服务迁移失败，且原安装状态未能完整恢复"},
      {"uninstall", Exit, 126, "", true, "installed_offline", "service_uninstall_cancelled",
       "服务卸载未完成；用户已取消权限请求"},
      {"install", Exit, 127, "", false, "not_installed", "service_authorization_unavailable", NoTerminal},
      // pkexec's own words say why: not authorised, or the staged program could not be run.
      {"install", Exit, 127, "Error executing command as another user: Not authorized\n", false, "not_installed",
       "service_authorization_unavailable",
       std::string(NoTerminal) + "：Error executing command as another user: Not authorized"},
      {"restart", Exit, 1, "  unit busy\n", true, "installed_offline", "service_restart_failed",
       "服务重启未完成；安装助手执行失败：unit busy"},
      {"uninstall", Exit, 3, "", true, "installed_offline", "service_uninstall_failed",
       "服务卸载未完成；安装助手执行失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.exit) + " " + std::to_string(c.ending));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    writeResources();
    if (c.unit) writeInstalled("15.0.9");
    // The Deadline and Cancel rows return an error here too, with exit 0 and no output, so their
    // code and message must come from the context and not from the exit.
    result_ = common::fail(ExitError(c.exit, c.output));
    ContextPtr ctx = Context::withCancel(Context::background());
    if (c.ending == Deadline) ctx = Context::withTimeout(Context::background(), std::chrono::seconds(0));
    if (c.ending == Cancel) ctx->cancel();
    LinuxAdapter adapter(config());
    std::string action = c.action;
    // Any name other than the first two goes to Restart, so a misspelt action in the table would
    // test the wrong method.
    ActionResult r = action == "install"     ? adapter.Install(ctx)
                     : action == "uninstall" ? adapter.Uninstall(ctx)
                                             : adapter.Restart(ctx);
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.RequiresApproval);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST_F(Adapter, RunsTheStagedInstallerThroughPkexec) {
  writeResources();
  writeInstalled("15.0.9");
  LinuxAdapter adapter(config());
  struct Case {
    std::string action;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"install", {"install", "1000", "var-lib"}, "Nimbarra systemd 后台服务已升级、修复或迁移"},
      {"uninstall", {"uninstall", "1000"}, "Nimbarra systemd 服务已卸载；用户配置和凭据已保留"},
      {"restart", {"restart", "1000"}, "已通过 systemd 强制重启后台服务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto ctx = Context::background();
    // The spaces around the mode must be gone from the arguments, where plain var-lib is expected.
    ActionResult r = c.action == "install"     ? adapter.InstallWithOptions(ctx, InstallOptions{" var-lib "})
                     : c.action == "uninstall" ? adapter.Uninstall(ctx)
                                               : adapter.Restart(ctx);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.ErrorCode, "");
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(program_, "/usr/bin/pkexec");
    // The staged installer's path comes first, so the three arguments of install make four in
    // total. Asserted because the lines below index into the list.
    ASSERT_EQ(args_.size(), c.args.size() + 1);
    EXPECT_TRUE(stagedPresent_);
    EXPECT_EQ(fs::path(args_[0]).filename(), "nbr-service-installer");
    // A copy runs instead of the file in the resource folder, because that folder is not under
    // root's sole control.
    EXPECT_NE(fs::path(args_[0]).parent_path(), fs::path(dir_ / "res"));
    EXPECT_FALSE(fs::exists(fs::path(args_[0]).parent_path())) << "staging folder left behind";
    EXPECT_EQ(std::vector<std::string>(args_.begin() + 1, args_.end()), c.args);
  }
  // A moved configuration folder goes with the install, so the daemon writes the token there.
  AdapterConfig moved = config();
  // Sent as one more installer argument after the mode; the runs above had it unset and sent
  // nothing in its place.
  moved.configHome = "/home/ann/xdg";
  EXPECT_TRUE(LinuxAdapter(moved).InstallWithOptions(Context::background(), InstallOptions{"var-lib"}).Success);
  EXPECT_EQ(std::vector<std::string>(args_.begin() + 1, args_.end()),
            (std::vector<std::string>{"install", "1000", "var-lib", "/home/ann/xdg"}));
}

// Each refusal must come before the runner is called, so one check of program_ near the end covers
// the steps before it. The damage to the files builds up from step to step, so their order
// matters.
TEST_F(Adapter, RefusalsBeforeAnyRun) {
  writeResources();
  auto ctx = Context::background();
  AdapterConfig noPolkit = config();
  noPolkit.pkexecPath.clear();
  EXPECT_EQ(common::encode(toJson(LinuxAdapter(config()).InstallWithOptions(ctx, InstallOptions{"opt"}))),
            R"({"success":false,"state":"repair_required","requiresApproval":false,)"
            R"("errorCode":"service_install_location_invalid","message":"Linux 后台服务安装位置模式无效"})");
  EXPECT_EQ(LinuxAdapter(noPolkit).Install(ctx).Message, NoTerminal);
  EXPECT_EQ(LinuxAdapter(noPolkit).Uninstall(ctx).Message, NoTerminal);
  // The resources are intact and no unit has been written yet, so the missing service is what
  // stops the restart.
  EXPECT_EQ(LinuxAdapter(config()).Restart(ctx).ErrorCode, "service_not_installed");
  dir_.write("units/nbr-1000.service", "garbage\n");
  EXPECT_EQ(LinuxAdapter(config()).Restart(ctx).ErrorCode, "service_unit_invalid");
  dir_.write("res/nimbarra.cli", "changed");
  EXPECT_EQ(LinuxAdapter(config()).Install(ctx).ErrorCode, "service_resource_integrity_failed");
  // The daemon is still the changed one, yet the missing installer decides the code.
  fs::remove(dir_ / "res/nbr-service-installer");
  EXPECT_EQ(LinuxAdapter(config()).Uninstall(ctx).ErrorCode, "service_resource_untrusted");
  EXPECT_TRUE(program_.empty()) << "the installer ran";
  EXPECT_EQ(common::encode(toJson(LinuxAdapter(config()).OpenApprovalSettings(ctx))),
            R"({"success":false,"state":"repair_required","requiresApproval":false,)"
            R"("errorCode":"approval_settings_unavailable","message":"Linux 通过 polkit 按操作请求授权"})");
}

// Resources another user could change never reach pkexec, whatever the action.
TEST_F(Adapter, ResourcesOthersCouldChangeAreRefusedBeforePkexec) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    // A prefix of the text after the general message. The folder rows end in a colon and a space
    // because the path that follows differs from run to run.
    const char* detail;
    // Giving a file to uid 1001 needs root, so these rows are passed over in an ordinary run.
    bool needsRoot = false;
  } cases[] = {
      {"folder writable by others", [](const TempDir& d) { chmod((d / "res").c_str(), 0777); },
       "资源目录允许其他用户修改: "},
      {"installer writable by group", [](const TempDir& d) { chmod((d / "res/nbr-service-installer").c_str(), 0664); },
       "提权资源允许其他用户修改: nbr-service-installer"},
      {"installer of another user",
       [](const TempDir& d) { ASSERT_EQ(chown((d / "res/nbr-service-installer").c_str(), 1001, 1001), 0); },
       "提权资源不是 root 或当前用户所有: nbr-service-installer", true},
      {"folder of another user", [](const TempDir& d) { ASSERT_EQ(chown((d / "res").c_str(), 1001, 1001), 0); },
       "资源目录不是 root 或当前用户所有: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    writeResources();
    // Without an installed unit, Restart would stop at service_not_installed and the permission
    // check would not be seen.
    writeInstalled("15.0.9");
    // Removes group and other write from the folder first, whatever the umask gave, so that the
    // row's own change is the fault being reported.
    chmod((dir_ / "res").c_str(), 0755);
    c.change(dir_);
    program_.clear();
    auto ctx = Context::background();
    // The braces evaluate the three calls from left to right before the loop starts, each on a new
    // adapter, so one refusal cannot influence the next.
    for (ActionResult r : {LinuxAdapter(config()).Install(ctx), LinuxAdapter(config()).Uninstall(ctx),
                           LinuxAdapter(config()).Restart(ctx)}) {
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.ErrorCode, "service_resource_untrusted");
      EXPECT_TRUE(r.Message.starts_with(std::string(UntrustedMessage) + "：" + c.detail)) << r.Message;
    }
    EXPECT_TRUE(program_.empty()) << "pkexec was asked";
  }
}

// Resources only root can change run where they are; they are still checked first.
TEST_F(Adapter, RootOwnedResourcesRunInPlace) {
  // The scratch folder lies under /tmp, which everybody may write: use the working folder.
  std::string tmpl = (fs::current_path() / "in-place-XXXXXX").string();
  // The conditions run in order, so the folder is made only under root. mkdtemp replaces the X
  // letters in the string and creates the folder with mode 0700; 0755 then lets others read it but
  // not write.
  if (geteuid() != 0 || !mkdtemp(tmpl.data()) || chmod(tmpl.c_str(), 0755) != 0) GTEST_SKIP() << "needs root";
  const fs::path res = tmpl;
  // A failed ASSERT or a skip returns from the test early, so the folder is removed in a
  // destructor. It lies outside dir_, which would not clean it up.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{res};
  // Sets the mode explicitly, since a loose umask could leave a group write bit and the files
  // would no longer be root's alone.
  auto writeRes = [&](const std::string& name, const std::string& data) {
    std::ofstream(res / name, std::ios::binary) << data;
    fs::permissions(res / name, fs::perms(0755));
  };
  writeRes("nimbarra.cli", daemon_);
  writeRes("nbr-service-manifest.json", manifestFor(daemon_, "15.0.9"));
  writeRes("nbr-service-installer", "#!/bin/sh\n");
  AdapterConfig cfg = config();
  cfg.resourceDir = res;
  // A parent of the working folder may belong to someone else or be writable, which would send the
  // bundle to staging. One file is enough to find out, because the others have the same parents.
  if (!privilegedstage::CheckRootOwnedFiles(res, std::vector<std::string_view>{"nimbarra.cli"}))
    GTEST_SKIP() << "the working folder is not root's alone";

  ActionResult r = LinuxAdapter(cfg).InstallWithOptions(Context::background(), InstallOptions{"auto"});
  EXPECT_TRUE(r.Success) << r.Message;
  ASSERT_FALSE(args_.empty());
  EXPECT_EQ(args_[0], (res / "nbr-service-installer").string());
  // Reached through a link the user could repoint, the installer runs from the folder that was checked.
  fs::create_symlink(res.parent_path(), dir_ / "link");
  AdapterConfig linked = cfg;
  // The expected path below has the link resolved. A path through the link could lead elsewhere by
  // the time pkexec opens it.
  linked.resourceDir = dir_ / "link" / res.filename();
  args_.clear();
  EXPECT_TRUE(LinuxAdapter(linked).Uninstall(Context::background()).Success);
  ASSERT_FALSE(args_.empty());
  EXPECT_EQ(args_[0], (res / "nbr-service-installer").string());

  // The same folder once a file changed: nothing runs.
  program_.clear();
  // The length drops from 22 to 7 bytes while the manifest stays, so this proves that running in
  // place does not skip the manifest check.
  writeRes("nimbarra.cli", "changed");
  EXPECT_EQ(LinuxAdapter(cfg).Uninstall(Context::background()).ErrorCode, "service_uninstall_failed");
  EXPECT_TRUE(program_.empty()) << "a changed bundle ran";
  // Below a folder its group may write: not root's alone, yet no other user can change the
  // bundle itself, so it is staged.
  writeRes("nimbarra.cli", daemon_);
  // The parent named shared gets group write on the next line, while the bundle folder keeps its
  // own mode. The path then fails the root-only test, but the bundle still passes the ownership
  // and mode test.
  fs::create_directories(res / "shared/bundle");
  fs::permissions(res / "shared", fs::perms(0775));
  for (const char* name : {"nimbarra.cli", "nbr-service-manifest.json", "nbr-service-installer"})
    fs::copy_file(res / name, res / "shared/bundle" / name);
  AdapterConfig shared = cfg;
  shared.resourceDir = res / "shared/bundle";
  EXPECT_TRUE(LinuxAdapter(shared).Uninstall(Context::background()).Success);
  EXPECT_NE(fs::path(args_[0]).parent_path(), res / "shared/bundle");
  // A file writable by others: refused, nothing runs.
  fs::permissions(res / "nimbarra.cli", fs::perms(0757));
  // The staged run above left pkexec's path here, so it is emptied before the last check.
  program_.clear();
  EXPECT_EQ(LinuxAdapter(cfg).Uninstall(Context::background()).ErrorCode, "service_resource_untrusted");
  EXPECT_TRUE(program_.empty());
}

// A copy that changed while it was staged is not run, and the staging folder goes away.
TEST_F(Adapter, StagedBundleIsVerifiedBeforeTheRun) {
  // Makes the normal copy and then changes it, like a copy altered between staging and run. The
  // path is kept so that the test can tell that staging took place.
  struct TamperingStager : CopyStager {
    using CopyStager::CopyStager;
    common::Result<std::string> Stage(const std::string& resourceDir) override {
      std::string dir = TRY(CopyStager::Stage(resourceDir));
      staged = dir;
      std::ofstream(dir + "/nimbarra.cli", std::ios::app) << "x";
      return dir;
    }
    std::string staged;
  };
  writeResources();
  // The last check needs an existing folder, as is_empty fails on a missing one.
  fs::create_directories(dir_ / "tmp");
  auto stager = std::make_shared<TamperingStager>(dir_ / "tmp");
  AdapterConfig cfg = config();
  cfg.stager = stager;
  ActionResult r = LinuxAdapter(cfg).Install(Context::background());
  // The source is intact, so the refusal comes from checking the copy. It is reported as a general
  // install failure and not as service_resource_integrity_failed, the code used for damaged source
  // files.
  EXPECT_EQ(r.ErrorCode, "service_install_failed");
  EXPECT_TRUE(program_.empty()) << "a tampered copy ran";
  EXPECT_FALSE(stager->staged.empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Nothing runs here; the command is text for the user to paste. Install is offered when the
// resource folder is the managed one, uninstall when an installer file exists at the managed path,
// and restart has no terminal form.
TEST_F(Adapter, TerminalCommands) {
  writeResources();
  // The expected commands hold $(id -u) as literal text: the user's shell expands it before sudo
  // starts, so it yields the user's uid and not root's.
  const std::string managed = dir_ / "managed/nbr-service-installer";
  struct Case {
    std::string action;
    std::string mode;
    bool helperManaged;
    bool managedUsable;
    std::string command;  // empty: refused
    const char* code;
    const char* message;
  } cases[] = {
      {"install", "", true, false, "sudo -- " + managed + " install \"$(id -u)\" auto", "",
       "已生成固定的后台服务安装命令"},
      {"install", "usr-local", true, false, "sudo -- " + managed + " install \"$(id -u)\" usr-local", "",
       "已生成固定的后台服务安装命令"},
      {"install", "auto", false, true, "", "service_terminal_command_unavailable", "当前安装资源不支持终端降级"},
      {"uninstall", "", false, true, "sudo -- " + managed + " uninstall \"$(id -u)\"", "",
       "已生成固定的后台服务卸载命令"},
      {"uninstall", "", true, false, "", "service_terminal_command_unavailable", "受管卸载帮助程序不可用"},
      {"restart", "", true, true, "", "service_terminal_action_invalid", "终端服务动作无效"},
      {"install", "x", true, true, "", "service_install_location_invalid", "Linux 后台服务安装位置模式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.mode);
    fs::remove_all(dir_ / "managed");
    AdapterConfig cfg = config();
    if (c.managedUsable) dir_.write("managed/nbr-service-installer", "#!/bin/sh\n");
    // The managed location holds this program's own resources.
    if (c.helperManaged) cfg.resourceDir = dir_ / "managed/./";
    auto r = LinuxAdapter(cfg).TerminalCommand(c.action, InstallOptions{c.mode});
    EXPECT_EQ(r.Success, !c.command.empty());
    EXPECT_EQ(r.Command, c.command);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Message, c.message);
  }
  // A moved configuration folder is one shell word, whatever it holds.
  AdapterConfig moved = config();
  moved.resourceDir = dir_ / "managed";
  // The quote and the semicolon must stay plain text. The expected command puts the path in single
  // quotes and writes the inner quote by closing them, adding an escaped quote and opening them
  // again.
  moved.configHome = "/home/ann/it's; rm -rf ~";
  EXPECT_EQ(LinuxAdapter(moved).TerminalCommand("install", InstallOptions{"auto"}).Command,
            "sudo -- " + managed + " install \"$(id -u)\" auto '/home/ann/it'\\''s; rm -rf ~'");
}

TEST(Records, KeysInOrderWithoutEmptyCode) {
  EXPECT_EQ(common::encode(toJson(serviceinstall::TerminalCommandResult{true, "c", "", "m"})),
            R"({"success":true,"command":"c","message":"m"})");
  EXPECT_EQ(common::encode(toJson(ActionResult{true, "installed_offline", false, "", "m"})),
            R"({"success":true,"state":"installed_offline","requiresApproval":false,"message":"m"})");
}

// With an AppImage the resources folder beside it goes first; without one the program's own folder
// does. Entries keep their dots here, and ChooseResourceDir cleans the path it returns.
TEST(ResourceDir, CandidateOrder) {
  EXPECT_EQ(ResourceDirCandidates("/opt/n/bin", "/home/u/Apps/N.AppImage"),
            (std::vector<std::string>{"/home/u/Apps/resources", "/opt/n/bin", "/opt/n/bin/resources",
                                      "/opt/n/bin/../lib/Nimbarra/resources", "/var/lib/Nimbarra/app/resources",
                                      "/usr/lib/Nimbarra/resources", "/opt/n/bin/../lib/nbr/resources",
                                      "/usr/lib/nbr/resources"}));
  EXPECT_EQ(ResourceDirCandidates("/opt/n/bin", "").front(), "/opt/n/bin");
}

TEST(ResourceDir, FirstWithBothUsableFilesWins) {
  TempDir dir;
  dir.write("a/nbr-service-installer", "x");  // no daemon
  dir.write("b/nimbarra.cli", "x");
  fs::create_symlink(dir / "b/nimbarra.cli", dir / "b/nbr-service-installer");  // a link is no usable file
  dir.write("c/nbr-service-installer", "x");
  dir.write("c/nimbarra.cli", "x");
  dir.write("d/nbr-service-installer", "x");
  dir.write("d/nimbarra.cli", "x");
  // Folder a has no daemon and b has a link for its installer, so c is picked ahead of the equally
  // complete d. The answer is cleaned: a/../c/ comes back as c.
  EXPECT_EQ(ChooseResourceDir({dir / "a", dir / "b", dir / "a/../c/", dir / "d"}), dir / "c");
  // With no usable folder the first candidate is returned, so a caller gets a path and must still
  // check what is in it.
  EXPECT_EQ(ChooseResourceDir({dir / "a/./", dir / "b"}), dir / "a");
}

// Names are matched whole: LD_PRELOADED stays although LD_PRELOAD goes. LOCPATH is dropped even
// without an equals sign. PATH is replaced at its old position by SafePath, which is a complete
// entry and not just the value.
TEST(Runner, SanitisedEnvironment) {
  EXPECT_EQ(
      SanitisedEnvironment({"HOME=/home/u", "LD_PRELOAD=/tmp/x.so", "PATH=/home/u/bin", "LD_PRELOADED=1", "APPIMAGE=/a",
                            "APPDIR=/b", "OWD=/c", "LD_LIBRARY_PATH=/d", "GCONV_PATH=/e", "LOCPATH", "LANG=C"}),
      (std::vector<std::string>{"HOME=/home/u", std::string(SafePath), "LD_PRELOADED=1", "LANG=C"}));
}

// Uses a real shell and makes it fail: the output is carried in the error text, so printing the
// environment and exiting with 23 shows what the child received.
TEST(Runner, DefaultRunnerPassesOnlyTheCleanEnvironment) {
  auto run = DefaultRunner({"LD_PRELOAD=/nonexistent/evil.so", "PATH=/home/u/bin", "MARK=1"});
  auto r = run(Context::background(), "/bin/sh", {"-c", "env; exit 23"});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<ExitCode>(), nullptr);
  EXPECT_EQ(r.error().find<ExitCode>()->value, 23);
  EXPECT_TRUE(r.error().text().starts_with("exit status 23: ")) << r.error().text();
  EXPECT_NE(r.error().text().find(SafePath), std::string::npos);
  EXPECT_NE(r.error().text().find("MARK=1"), std::string::npos);
  EXPECT_EQ(r.error().text().find("LD_PRELOAD"), std::string::npos);
  EXPECT_EQ(r.error().text().find("/home/u/bin"), std::string::npos);
  EXPECT_TRUE(run(Context::background(), "/bin/sh", {"-c", "echo ok"}));
  EXPECT_EQ(run(Context::background(), "/bin/sh", {"-c", "exit 4"}).error().text(), "exit status 4");
}

// The limit counts characters and not bytes: this one takes three bytes in UTF-8, so the 600 that
// are kept make 1800 bytes.
TEST(Runner, OutputIsCutAtSixHundredCodePoints) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "界";
  std::string six;
  for (int i = 0; i < 600; ++i) six += "界";
  auto run = DefaultRunner({});
  // The word sh becomes $0 and the long text $1. The newline and spaces printed around it must be
  // trimmed before the cut, or they would use up part of the 600.
  auto r = run(Context::background(), "/bin/sh", {"-c", "printf '\\n  %s \\n' \"$1\"; exit 1", "sh", thousand});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exit status 1: " + six + "…");
  EXPECT_EQ(TrimOutput(" " + six + "\n"), six);
}

TEST(Staging, CopiesTheEntriesPrivately) {
  TempDir dir;
  dir.write("res/nbr-service-installer", "i");
  dir.write("res/nimbarra.cli", "d");
  dir.write("res/iframe_api", "g");
  dir.write("res/nbr-service-manifest.json", "{}");
  dir.write("res/unlisted", "u");
  fs::create_directories(dir / "tmp");
  CopyStager stager(dir / "tmp");
  auto staged = stager.Stage(dir / "res");
  ASSERT_TRUE(staged) << staged.error().text();
  struct stat st {};
  ASSERT_EQ(stat(staged->c_str(), &st), 0);
  // The mask covers the setuid, setgid and sticky bits too. With 0700 no other ordinary user can
  // enter the folder to replace a file before the run.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::pair<std::string, mode_t>> want = {{"nbr-service-installer", 0755},
                                                      {"nimbarra.cli", 0755},
                                                      {"iframe_api", 0644},
                                                      {"nbr-service-manifest.json", 0644}};
  for (const auto& [name, mode] : want) {
    // lstat does not follow links, so a link in the copy would fail the regular-file check.
    ASSERT_EQ(lstat((*staged + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  EXPECT_FALSE(fs::exists(*staged + "/unlisted"));
  stager.Remove(*staged);
  EXPECT_FALSE(fs::exists(*staged));

  // A linked entry is refused, and nothing is left behind.
  fs::remove(dir / "res/nimbarra.cli");
  // The target is a readable ordinary file, so the refusal is due to the link itself. On failure
  // the caller gets no path to pass to Remove, so Stage has to clean up.
  fs::create_symlink(dir / "res/unlisted", dir / "res/nimbarra.cli");
  EXPECT_FALSE(stager.Stage(dir / "res"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(BundleCheck, RefusesLinkedResources) {
  TempDir dir;
  std::string daemon = "#!/bin/sh\n";
  dir.write("real/nimbarra.cli", daemon);
  dir.write("b/nbr-service-manifest.json", manifestFor(daemon, "15.0.9"));
  // The linked daemon has exactly the content the manifest describes; the link alone makes the
  // bundle unacceptable.
  fs::create_symlink(dir / "real/nimbarra.cli", dir / "b/nimbarra.cli");
  EXPECT_FALSE(CheckBundle(dir / "b", "15.0.9"));
  dir.write("c/nimbarra.cli", daemon);
  dir.write("c/nbr-service-manifest.json", manifestFor(daemon, "15.0.9"));
  EXPECT_TRUE(CheckBundle(dir / "c", "15.0.9"));
  EXPECT_FALSE(CheckBundle(dir / "c", "15.0.8"));
  // The bundle in c has just passed, so the missing installer is the cause. It is reported as
  // EACCES and not as a missing file.
  auto noInstaller = CheckSourceBundle(dir / "c/nbr-service-installer", dir / "c", "15.0.9");
  ASSERT_FALSE(noInstaller);
  EXPECT_EQ(noInstaller.error().errnoValue(), EACCES);
}

}  // namespace
}  // namespace nbr::linuxadapter
