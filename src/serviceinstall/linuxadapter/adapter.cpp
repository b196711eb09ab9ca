#include "serviceinstall/linuxadapter/adapter.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/app_image.h"
#include "common/error_codes.h"
#include "common/files.h"
#include "common/process.h"
#include "common/service_states.h"
#include "common/version.h"
#include "privilegedstage/root_owned.h"
#include "serviceinstall/installlocation/location.h"
#include "serviceinstall/linuxadapter/bundle_check.h"
#include "serviceinstall/linuxadapter/failure.h"
#include "serviceinstall/linuxadapter/resource_dir.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace nbr::linuxadapter {
namespace {

namespace il = nbr::installlocation;
using common::joinPath;
using serviceinstall::ActionResult;
using serviceinstall::Snapshot;
using serviceinstall::TerminalCommandResult;

ActionResult refused(const char* state, const char* code, std::string_view message) {
  return ActionResult{false, state, false, code, std::string(message)};
}

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return common::parentDir(std::string_view(buf, static_cast<size_t>(n)));
}

// One word for a POSIX shell: single quotes, a quote inside written as '\''.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

AdapterConfig SystemConfig(std::string version) {
  AdapterConfig c;
  c.version = std::move(version);
  c.uid = getuid();
  c.resourceDir = ChooseResourceDir(ResourceDirCandidates(executableDir(), common::runningAppImage()));
  // pkexec is never looked up relative to the current folder.
  c.pkexecPath = common::findInSearchPath("pkexec", envOrEmpty("PATH"), common::SearchEntries::AbsoluteOnly);
  const std::string xdg = envOrEmpty("XDG_CONFIG_HOME");
  const std::string home = envOrEmpty("HOME");
  if (!xdg.empty() && xdg.front() == '/' &&
      (home.empty() || common::cleanPath(xdg) != common::cleanPath(home + "/.config")))
    c.configHome = common::cleanPath(xdg);
  return c;
}

LinuxAdapter::LinuxAdapter(AdapterConfig config) : config_(std::move(config)) {
  if (!config_.runCommand) config_.runCommand = DefaultRunner(ProcessEnvironment());
  if (!config_.stager) config_.stager = std::make_shared<CopyStager>();
  helperPath_ = joinPath(config_.resourceDir, InstallerName);
  daemonPath_ = joinPath(config_.resourceDir, DaemonName);
  unitPath_ = joinPath(config_.unitDirectory, systemdunit::Spec{config_.uid, ""}.UnitName());
}

bool LinuxAdapter::helperIsManaged() const {
  return common::cleanPath(helperPath_) == common::cleanPath(config_.managedInstallerPath);
}

Snapshot LinuxAdapter::Status(const common::ContextPtr&) const {
  const bool unitPresent = UsableFile(unitPath_);
  auto bundle = CheckSourceBundle(helperPath_, config_.resourceDir, config_.version);
  const bool verified = bundle.has_value();
  const bool resourcesPresent = UsableFile(helperPath_) && UsableFile(daemonPath_) &&
                                UsableFile(joinPath(config_.resourceDir, resourcebundle::ManifestFileName));
  const bool polkit = !config_.pkexecPath.empty();
  const bool canInstall = verified && polkit;
  const bool managedInUse = verified && helperIsManaged();
  const bool managedUsable = UsableFile(config_.managedInstallerPath);
  const bool installerWithPolkit = polkit && UsableFile(helperPath_);

  Snapshot s;
  s.Manager = std::string(ManagerName);
  s.AvailableVersion = verified ? bundle->Version : "";
  s.CanInstall = canInstall;
  s.CanUninstall = installerWithPolkit;
  s.CanInstallTerminal = managedInUse;
  s.CanUninstallTerminal = managedUsable;
  auto set = [&s](const char* state, const char* code, std::string_view message) {
    s.State = state;
    s.ErrorCode = code;
    s.Message = std::string(message);
  };

  [&] {
    using namespace svcstate;
    if (!unitPresent) {
      // Nothing to uninstall yet.
      s.CanUninstall = false;
      s.CanUninstallTerminal = false;
      if (!verified && !resourcesPresent)
        set(NotInstalled, errc::ServiceResourceMissing, "当前构建未包含 polkit 服务安装资源");
      else if (!verified)
        set(NotInstalled, errc::ServiceResourceIntegrityFailed, "服务资源清单、目标或 SHA-256 校验未通过");
      else if (!polkit)
        set(NotInstalled, errc::ServiceAuthorizationUnavailable, managedInUse ? SudoMessage : NoTerminalMessage);
      else
        set(NotInstalled, "", "尚未安装可选的 Nimbarra systemd 开机服务；打开程序时仍会按需启动临时后端");
      return;
    }
    auto exe = systemdunit::InstalledBinary(unitPath_);
    if (!exe) {
      set(RepairRequired, errc::ServiceUnitInvalid, "systemd 服务已安装，但 unit 未指向受管版本目录");
      return;
    }
    auto managed = systemdunit::ManagedBinary(exe->Path);
    if (!managed || managed->Location.empty()) {
      s.InstalledVersion = exe->Version;
      set(RepairRequired, errc::ServiceInstallPathUpgradeRequired,
          "systemd 服务仍使用旧程序目录，请修复后迁移到 Nimbarra");
      return;
    }
    auto starts = systemdunit::StartsService(unitPath_);
    if (!starts || !*starts) {
      s.InstalledVersion = exe->Version;
      set(RepairRequired, errc::ServiceAutostartUpgradeRequired, "systemd unit 仍是旧定义，请修复后自动启动网络服务");
      return;
    }
    if (!CheckBundle(config_.installRoot + common::parentDir(exe->Path), exe->Version)) {
      set(RepairRequired, errc::ServiceInstallIntegrityFailed, "systemd 服务已安装，但版本目录完整性校验失败");
      return;
    }
    s.InstalledVersion = exe->Version;
    if (!verified) {
      set(RepairRequired, errc::ServiceResourceIntegrityFailed, "systemd 服务已安装，但缺少受信的修复资源");
    } else if (!polkit) {
      set(InstalledOffline, errc::ServiceAuthorizationUnavailable,
          managedInUse || managedUsable ? SudoMessage : NoTerminalMessage);
    } else if (s.AvailableVersion == exe->Version) {
      set(InstalledOffline, "", "当前用户的 systemd 自动服务已安装，将自动启动网络服务");
    } else {
      set(InstalledOffline, "", "systemd 服务版本与当前 AppImage 不一致，启动时将请求升级");
    }
  }();

  linuxhelper::Recommendation r = linuxhelper::RecommendLocation(unitPath_, config_.facts);
  s.RecommendedLocation = r.location;
  s.LocationReasonCode = r.reasonCode;
  s.RecommendationReason = r.reasonText;
  s.CanChangeLocation = s.CanInstall || s.CanInstallTerminal;
  if (auto place = systemdunit::InstalledLocation(unitPath_)) s.InstalledLocation = place->Location;
  return s;
}

ActionResult LinuxAdapter::Install(const common::ContextPtr& ctx) const {
  return InstallWithOptions(ctx, serviceinstall::InstallOptions{std::string(il::ModeAuto)});
}

ActionResult LinuxAdapter::InstallWithOptions(const common::ContextPtr& ctx,
                                              const serviceinstall::InstallOptions& options) const {
  auto mode = il::ParseMode(options.LinuxLocationMode);
  if (!mode) return refused(svcstate::RepairRequired, errc::ServiceInstallLocationInvalid, mode.error().text());
  if (!CheckSourceBundle(helperPath_, config_.resourceDir, config_.version))
    return refused(svcstate::NotInstalled, errc::ServiceResourceIntegrityFailed,
                   "安装包未提供通过 SHA-256 校验且由 root 保护的 polkit 服务资源");
  if (config_.pkexecPath.empty())
    return refused(svcstate::NotInstalled, errc::ServiceAuthorizationUnavailable,
                   helperIsManaged() ? SudoMessage : NoTerminalMessage);
  const bool existed = UsableFile(unitPath_);
  std::vector<std::string> args{"install", std::to_string(config_.uid), *mode};
  if (!config_.configHome.empty()) args.push_back(config_.configHome);
  auto ran = runInstaller(ctx, args);
  if (ran)
    return ActionResult{true, svcstate::InstalledOffline, false, "",
                        existed ? "Nimbarra systemd 后台服务已升级、修复或迁移"
                                : "Nimbarra systemd 自动服务已安装，将自动启动网络服务"};
  ActionResult r = MapInstallerFailure(ctx, "install", ran.error(), helperIsManaged());
  // A failed upgrade leaves the earlier installation in place.
  if (existed && r.State == svcstate::NotInstalled) r.State = svcstate::InstalledOffline;
  return r;
}

ActionResult LinuxAdapter::Uninstall(const common::ContextPtr& ctx) const {
  if (!UsableFile(helperPath_))
    return refused(svcstate::InstalledOffline, errc::ServiceResourceUntrusted, "缺少由 root 保护的卸载帮助程序");
  const bool managedUsable = UsableFile(config_.managedInstallerPath);
  if (config_.pkexecPath.empty())
    return refused(svcstate::InstalledOffline, errc::ServiceAuthorizationUnavailable,
                   managedUsable ? SudoMessage : NoTerminalMessage);
  auto ran = runInstaller(ctx, {"uninstall", std::to_string(config_.uid)});
  if (ran)
    return ActionResult{true, svcstate::NotInstalled, false, "", "Nimbarra systemd 服务已卸载；用户配置和凭据已保留"};
  return MapInstallerFailure(ctx, "uninstall", ran.error(), managedUsable);
}

ActionResult LinuxAdapter::Restart(const common::ContextPtr& ctx) const {
  if (!UsableFile(unitPath_))
    return refused(svcstate::NotInstalled, errc::ServiceNotInstalled, "systemd 自动服务尚未安装，无法重启后台服务");
  if (!systemdunit::InstalledBinary(unitPath_))
    return refused(svcstate::RepairRequired, errc::ServiceUnitInvalid, "systemd unit 无效，请先修复自动服务");
  if (!CheckSourceBundle(helperPath_, config_.resourceDir, config_.version))
    return refused(svcstate::InstalledOffline, errc::ServiceResourceIntegrityFailed, "重启帮助程序资源校验未通过");
  if (config_.pkexecPath.empty())
    return refused(svcstate::InstalledOffline, errc::ServiceAuthorizationUnavailable, NoTerminalMessage);
  auto ran = runInstaller(ctx, {"restart", std::to_string(config_.uid)});
  if (ran) return ActionResult{true, svcstate::InstalledOffline, false, "", "已通过 systemd 强制重启后台服务"};
  return MapInstallerFailure(ctx, "restart", ran.error(), false);
}

ActionResult LinuxAdapter::OpenApprovalSettings(const common::ContextPtr&) const {
  return refused(svcstate::RepairRequired, errc::ApprovalSettingsUnavailable, "Linux 通过 polkit 按操作请求授权");
}

TerminalCommandResult LinuxAdapter::TerminalCommand(std::string_view action,
                                                    const serviceinstall::InstallOptions& options) const {
  auto mode = il::ParseMode(options.LinuxLocationMode);
  if (!mode) return {false, "", errc::ServiceInstallLocationInvalid, mode.error().text()};
  const std::string& installer = config_.managedInstallerPath;
  if (action == "install") {
    if (!helperIsManaged()) return {false, "", errc::ServiceTerminalCommandUnavailable, "当前安装资源不支持终端降级"};
    std::string command = "sudo -- " + installer + " install \"$(id -u)\" " + *mode;
    if (!config_.configHome.empty()) command += " " + shellQuoted(config_.configHome);
    return {true, command, "", "已生成固定的后台服务安装命令"};
  }
  if (action == "uninstall") {
    if (!UsableFile(installer)) return {false, "", errc::ServiceTerminalCommandUnavailable, "受管卸载帮助程序不可用"};
    return {true, "sudo -- " + installer + " uninstall \"$(id -u)\"", "", "已生成固定的后台服务卸载命令"};
  }
  return {false, "", errc::ServiceTerminalActionInvalid, "终端服务动作无效"};
}

std::optional<std::string> LinuxAdapter::rootOwnedResourceDir() const {
  // The installer is what root runs: checked even when this look found none (the folder may be
  // reached through a link that changes in between).
  std::vector<std::string_view> present{InstallerName};
  for (const StagingEntry& e : StagingEntries) {
    struct stat st {};
    if (e.name != InstallerName && lstat(joinPath(config_.resourceDir, e.name).c_str(), &st) == 0)
      present.push_back(e.name);
  }
  auto resolved = privilegedstage::CheckRootOwnedFiles(config_.resourceDir, present);
  if (!resolved) return std::nullopt;
  return *resolved;
}

common::Status LinuxAdapter::runInstaller(const common::ContextPtr& ctx, const std::vector<std::string>& args) const {
  std::string version = config_.version.empty() ? std::string(kProductVersion) : config_.version;
  if (auto inPlace = rootOwnedResourceDir()) {
    // Nobody but root can change these files, so root runs them where they are, by the resolved
    // path that was checked; what the installer copies it hashes again against the manifest
    // verified here.
    TRY(resourcebundle::Verify(*inPlace, resourcebundle::ServiceBundleExpectation(version)));
    std::vector<std::string> argv{joinPath(*inPlace, InstallerName)};
    argv.insert(argv.end(), args.begin(), args.end());
    return config_.runCommand(ctx, config_.pkexecPath, argv);
  }
  std::string staged = TRY(config_.stager->Stage(config_.resourceDir));
  if (auto checked = resourcebundle::Verify(staged, resourcebundle::ServiceBundleExpectation(version)); !checked) {
    config_.stager->Remove(staged);
    return common::fail(checked.error());
  }
  std::vector<std::string> argv{joinPath(staged, InstallerName)};
  argv.insert(argv.end(), args.begin(), args.end());
  common::Status ran = config_.runCommand(ctx, config_.pkexecPath, argv);
  config_.stager->Remove(staged);
  return ran;
}

}  // namespace nbr::linuxadapter
