/*
 * Lets one maintenance action at a time reach the adapter and answers status queries in between.
 * `mu_` guards `active_` and `cached_`. Install, Uninstall and Restart pass through runAction:
 * beginAction sets `active_`, the adapter works without the lock, and finishAction clears both
 * fields so that the next Status asks the adapter again. While `active_` is set, Status returns it
 * and other calls that would change the service are refused as busy.
 */
#include "serviceinstall/manager/manager.h"

#include "common/error_codes.h"
#include "common/service_states.h"
#include "serviceinstall/installlocation/location.h"

namespace nbr::serviceinstall {
namespace {

constexpr std::string_view BusyMessage = "后台服务正在执行其他操作";

ActionResult unsupportedAction() {
  return {false, svcstate::RepairRequired, false, errc::ServiceManagerUnsupported, "当前平台不支持此服务动作"};
}

// Reports the running action's provisional state, so a refused caller sees what is in progress.
ActionResult busy(const Snapshot& active) {
  return {false, active.State, false, errc::ServiceActionInProgress,
          active.Message.empty() ? std::string(BusyMessage) : active.Message};
}

}  // namespace

common::Result<std::string> NormalizeInstallOptions(std::string_view mode) { return installlocation::ParseMode(mode); }

Snapshot ProvisionalSnapshot(std::string_view action, const Snapshot& s) {
  // Starting from a copy keeps the fields not set here, such as the installed version, visible
  // during the action.
  Snapshot p = s;
  p.CanInstall = p.CanUninstall = p.CanInstallTerminal = p.CanUninstallTerminal = false;
  p.RequiresApproval = p.CanChangeLocation = false;
  p.ErrorCode.clear();
  if (action == "uninstall") {
    p.State = svcstate::Uninstalling;
    p.Message = "正在卸载自动服务";
  } else if (action == "restart") {
    p.State = svcstate::Restarting;
    p.Message = "正在强制重启后台服务";
  } else if (!s.InstalledVersion.empty() || s.CanUninstall || s.State == svcstate::InstalledOffline ||
             s.State == svcstate::RequiresApproval) {
    p.State = svcstate::Upgrading;
    p.Message = "正在升级或修复自动服务";
  } else {
    p.State = svcstate::Installing;
    p.Message = "正在安装自动服务";
  }
  return p;
}

Manager::Manager(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

Snapshot Manager::Status(const common::ContextPtr& ctx) {
  if (!adapter_) {
    Snapshot s;
    s.State = svcstate::RepairRequired;
    s.Manager = std::string(UnsupportedManagerName);
    s.ErrorCode = errc::ServiceManagerUnsupported;
    s.Message = "当前平台不支持服务管理原型";
    return s;
  }
  // Held during the adapter's query too, so callers arriving together wait and then share the
  // cached result instead of each computing it.
  std::lock_guard lock(mu_);
  if (active_) return *active_;
  const bool external = adapter_->StatusCanChangeExternally();
  if (!external && cached_) return *cached_;
  Snapshot s = adapter_->Status(ctx);
  // A snapshot that can go stale by itself is not kept, and one left from before is dropped.
  if (external)
    cached_.reset();
  else
    cached_ = s;
  return s;
}

void Manager::DropCachedStatus() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

std::optional<ActionResult> Manager::beginAction(const common::ContextPtr& ctx, std::string_view action) {
  std::lock_guard lock(mu_);
  // Test and set happen under one lock, so two callers cannot both become the active action.
  if (active_) return busy(*active_);
  // A cached status is good enough here: it only shapes the provisional snapshot, and finishAction
  // discards it.
  if (!cached_) cached_ = adapter_->Status(ctx);
  active_ = ProvisionalSnapshot(action, *cached_);
  return std::nullopt;
}

// Clears both fields under one lock, so no Status call can see the action ended but the old
// snapshot still cached. This happens after a failed action too, as it may have changed something.
void Manager::finishAction() {
  std::lock_guard lock(mu_);
  active_.reset();
  cached_.reset();
}

// A caller refused by beginAction must return without finishAction, which would otherwise clear
// the other caller's `active_`.
template <typename Run>
ActionResult Manager::runAction(const common::ContextPtr& ctx, std::string_view action, Run run) {
  if (!adapter_) return unsupportedAction();
  if (auto early = beginAction(ctx, action)) return *early;
  // The lock is not held while the adapter acts: the provisional snapshot keeps others out.
  ActionResult r = run();
  finishAction();
  return r;
}

ActionResult Manager::Install(const common::ContextPtr& ctx, const InstallOptions& options) {
  // Checked before runAction, so a bad mode is refused without touching the active action, and
  // gets this error even while another action runs.
  auto mode = NormalizeInstallOptions(options.LinuxLocationMode);
  if (!mode) return {false, svcstate::RepairRequired, false, errc::ServiceInstallLocationInvalid, mode.error().text()};
  return runAction(ctx, "install", [&]() -> ActionResult {
    // An empty optional means the adapter has no location choice. Then "auto" can still use the
    // plain install, while "var-lib" or "usr-local" is refused rather than silently ignored.
    if (auto r = adapter_->InstallWithOptions(ctx, InstallOptions{*mode})) return *r;
    if (*mode == installlocation::ModeAuto) return adapter_->Install(ctx);
    return {false, svcstate::RepairRequired, false, errc::ServiceInstallLocationUnsupported,
            "当前平台不支持 Linux 后台服务安装位置选项"};
  });
}

ActionResult Manager::Uninstall(const common::ContextPtr& ctx) {
  return runAction(ctx, "uninstall", [&] { return adapter_->Uninstall(ctx); });
}

ActionResult Manager::Restart(const common::ContextPtr& ctx) {
  return runAction(ctx, "restart", [&] { return adapter_->Restart(ctx); });
}

TerminalCommandResult Manager::TerminalCommand(std::string_view action, const InstallOptions& options) {
  const TerminalCommandResult unsupported{false, "", errc::ServiceTerminalCommandUnsupported,
                                          "当前平台不支持终端服务命令"};
  if (!adapter_) return unsupported;
  auto mode = NormalizeInstallOptions(options.LinuxLocationMode);
  if (!mode) return {false, "", errc::ServiceInstallLocationInvalid, mode.error().text()};
  // Deliberately without the lock: the command is offered while an action runs.
  if (auto r = adapter_->TerminalCommand(action, InstallOptions{*mode})) return *r;
  return unsupported;
}

ActionResult Manager::OpenApprovalSettings(const common::ContextPtr& ctx) {
  if (!adapter_) return unsupportedAction();
  {
    // The inner block releases the lock before the adapter call. Opening the settings does not
    // become the active action, so Status and other actions can proceed meanwhile.
    std::lock_guard lock(mu_);
    if (active_) return busy(*active_);
  }
  ActionResult r = adapter_->OpenApprovalSettings(ctx);
  std::lock_guard lock(mu_);
  cached_.reset();
  return r;
}

StartupDelayResult Manager::SetStartupDelay(const common::ContextPtr& ctx, int64_t seconds) {
  const StartupDelayResult unsupported{false, errc::ServiceStartupDelayUnsupported,
                                       "当前平台不支持设置后台服务启动延迟", seconds};
  if (!adapter_) return unsupported;
  // Unlike the actions above, this keeps the lock across the adapter call, so Status and
  // beginAction wait for it. An unsupported answer leaves the cache alone, while any other result
  // drops it, successful or not.
  std::lock_guard lock(mu_);
  if (active_) return {false, errc::ServiceActionInProgress, std::string(BusyMessage), seconds};
  auto r = adapter_->SetStartupDelay(ctx, seconds);
  if (!r) return unsupported;
  cached_.reset();
  return *r;
}

common::Status Manager::StartInstalled(const common::ContextPtr& ctx) {
  const char* unsupported = "当前平台服务管理器不支持无授权启动已注册任务";
  if (!adapter_) return common::fail(unsupported);
  {
    std::lock_guard lock(mu_);
    if (active_) return common::fail(std::string(BusyMessage));
  }
  auto r = adapter_->StartInstalled(ctx);
  if (!r) return common::fail(unsupported);
  // `r` tells whether the platform can do this at all, `*r` whether the start succeeded. A failed
  // start leaves the cached snapshot in place.
  if (*r) {
    std::lock_guard lock(mu_);
    cached_.reset();
  }
  return *r;
}

}  // namespace nbr::serviceinstall
