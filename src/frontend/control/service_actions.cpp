// The service maintenance actions the page starts: install, uninstall, reset, restart, stop and
// quit, and the manager's own small calls. Each state-changing action is a lifecycle action that
// first takes over from a running backend handoff; every wait uses a context of its own, so
// quitting waits for the action instead of leaving the installation half changed.

#include "common/error_codes.h"
#include "common/service_states.h"
#include "frontend/control/control_service.h"
#include "frontend/control/handoff_record.h"

namespace nbr::frontend {

using serviceinstall::ActionResult;
using serviceinstall::InstallOptions;

namespace {

ActionResult failed(std::string state, std::string code, std::string message, bool approval = false) {
  return {false, std::move(state), approval, std::move(code), std::move(message)};
}

// Same as failed() without the approval flag. serviceAction calls its refuse argument with three
// values, and a function's default argument is lost when it is passed on as a pointer.
ActionResult refusedAction(std::string state, std::string code, std::string message) {
  return failed(std::move(state), std::move(code), std::move(message));
}

DirectoryActionResult directoryFailure(std::string code, std::string message) {
  return {false, std::move(code), std::move(message), ""};
}

}  // namespace

// Runs `action` as a lifecycle action after taking over from the handoff; `refuse` turns the
// opening's failure (code, message) into the action's result.
template <typename R, typename Refuse, typename Action>
R ControlService::serviceAction(Refuse refuse, Action action) {
  // The admission lives until this function returns, so the gate stays held through the takeover
  // and the whole action. If another action runs or the program is closing, the refusal has an
  // empty state, since nothing was learned about the installation.
  auto admission = gate_.beginLifecycleAction();
  if (!admission) return refuse("", kActionInProgressCode, kActionInProgressMessage);
  // The takeover comes after the gate is held, so no other lifecycle action can slip in between.
  // If it fails, the action does not run at all.
  if (auto taken = handoff_->finishBackendHandoffBeforeServiceAction(deadlines_.handoffTakeover); !taken)
    return refuse(svcstate::RepairRequired, "backend_handoff_takeover_timeout", taken.error().text());
  return action();
}

ActionResult ControlService::InstallService(const InstallOptions& options) {
  // The location is checked before the gate is asked for, so an invalid one is refused without
  // touching the backend or the handoff.
  auto mode = serviceinstall::NormalizeInstallOptions(options.LinuxLocationMode);
  if (!mode) return failed(svcstate::RepairRequired, errc::ServiceInstallLocationInvalid, mode.error().text());
  return serviceAction<ActionResult>(refusedAction, [&]() -> ActionResult {
    BackendOwner& o = *owner_;
    const auto& t = deadlines_.backend;
    // Read before anything is stopped, because stopping the backend can change the answer. The
    // failure paths below use it to decide whether the network service has to be brought back.
    const bool wasRunning = o.engineIsRunning();
    // The setting is written first: if that fails, nothing has been stopped or installed yet and
    // there is nothing to undo.
    if (auto set = o.setDaemonAutoStart(true); !set)
      return failed(svcstate::RepairRequired, "service_autostart_config_failed",
                    "无法保存自动启动设置，未安装系统启动项：" + set.error().text());
    // A failed stop undoes the steps so far: the session-only daemon is started again and
    // automatic start is switched off. Failures of the undo are appended to the message instead of
    // replacing it.
    if (auto stopped = o.stopBackendForHandoff(freshContext(t.stopForHandoff)); !stopped) {
      o.restartTransient();
      std::string message = "当前控制服务未能安全停止，未安装自动启动服务";
      if (auto off = o.setDaemonAutoStart(false); !off) message += "；自动启动设置回滚失败：" + off.error().text();
      // Asked again because the failed stop may have left the network service running; it is
      // restored only if it ran before and no longer does.
      if (wasRunning && !o.engineIsRunning()) {
        if (auto restored = o.restoreRunningEngine(); !restored)
          message += "；原先运行的服务也未能自动恢复：" + restored.message;
      }
      return failed(svcstate::RepairRequired, "transient_daemon_shutdown_failed", message);
    }
    // Three outcomes follow. Success without approval is final, success with approval pending
    // keeps the session-only daemon in use and leaves automatic start on, and a failure rolls both
    // back.
    ActionResult r = serviceManager().Install(freshContext(t.install), InstallOptions{*mode});
    if (!r.Success || r.RequiresApproval) o.restartTransient();
    if (r.Success && !r.RequiresApproval) return r;
    if (r.Success) {
      // Approval pending: the session-only daemon serves meanwhile and runs what ran before.
      if (auto restored = o.restoreRunningEngine(); !restored)
        return failed(r.State, restored.code, "自动服务等待系统批准，当前临时服务未能自动启动：" + restored.message);
      return r;
    }
    // If the rollback fails too, its code replaces the installer's, while the installer's message
    // and approval flag are kept. This has to come before the restore below, which appends to
    // whatever message r holds by then.
    if (auto off = o.setDaemonAutoStart(false); !off)
      r = failed(svcstate::RepairRequired, "service_autostart_config_rollback_failed",
                 r.Message + "；自动启动设置回滚失败：" + off.error().text(), r.RequiresApproval);
    if (wasRunning && !o.engineIsRunning()) {
      if (auto restored = o.restoreRunningEngine(); !restored)
        r.Message += "；原先运行的服务也未能自动恢复：" + restored.message;
    }
    return r;
  });
}

ActionResult ControlService::UninstallService() {
  return serviceAction<ActionResult>(refusedAction, [&]() -> ActionResult {
    BackendOwner& o = *owner_;
    const bool wasRunning = o.engineIsRunning();
    // Remembered because it decides three later steps: switching automatic start off, starting the
    // session-only daemon after success, and undoing the setting after a failure.
    const bool wasOnline = o.backendIsOnline();
    if (wasOnline) {
      // Switched off before the uninstall, so a failure here leaves the system entry in place.
      if (auto off = o.setDaemonAutoStart(false); !off)
        return failed(svcstate::RepairRequired, "service_autostart_config_failed",
                      "无法关闭自动启动设置，未卸载系统启动项：" + off.error().text());
    }
    ActionResult r = serviceManager().Uninstall(freshContext(deadlines_.backend.install));
    if (r.Success) {
      // The session-only daemon is started before the network service is restored.
      if (wasOnline) o.restartTransient();
      if (wasRunning) {
        // The uninstall itself worked, but a network service that ran before and is now down is
        // still reported as a failure, with the code of the failed restore.
        if (auto restored = o.restoreRunningEngine(); !restored)
          return failed(svcstate::RepairRequired, restored.code,
                        "自动服务已关闭，但原先运行的服务未能自动恢复：" + restored.message);
      }
      return r;
    }
    // Only when the backend was online was the setting changed above, so only then is there
    // something to put back.
    if (wasOnline) {
      // The network service is started again only if it ran before: a user who had stopped it
      // keeps their system as it was.
      if (auto restored = o.restoreDaemonAutoStart(wasRunning); !restored)
        return {r.Success, svcstate::RepairRequired, r.RequiresApproval, "service_autostart_config_rollback_failed",
                r.Message + "；自动启动设置恢复失败：" + restored.error().text()};
    }
    return r;
  });
}

ActionResult ControlService::ResetServiceInstallation() {
  return serviceAction<ActionResult>(refusedAction, [&]() -> ActionResult {
    BackendOwner& o = *owner_;
    // The backend has to be stopped before its installation is removed; if it does not stop, the
    // uninstall is not attempted.
    if (auto stopped = o.stopBackendForHandoff(freshContext(deadlines_.resetStop)); !stopped)
      return failed(svcstate::RepairRequired, "service_reset_shutdown_failed",
                    "无法停止当前控制后端，未重置后台服务：" + stopped.error().text());
    ActionResult r = serviceManager().Uninstall(freshContext(deadlines_.backend.install));
    if (!r.Success) return r;
    (void)deleteBackendHandoff(handoff_->path());
    // Success stays true even when this fails, because the installation is already gone; the error
    // code tells only that no session-only daemon could be started.
    if (auto started = o.ensureTransient(freshContext(deadlines_.backend.ensureTransient)); !started)
      return {true, svcstate::NotInstalled, false, "service_reset_transient_unavailable",
              "后台服务已重置，用户配置和证书已保留；临时控制后端未能恢复：" + started.error().text()};
    return {true, svcstate::NotInstalled, false, "", "后台服务已重置为未安装状态，用户配置和证书均已保留"};
  });
}

ActionResult ControlService::RestartService() {
  return serviceAction<ActionResult>(refusedAction, [&]() -> ActionResult {
    // The manager is asked to restart only after the backend has stopped; otherwise the action
    // ends here and reports the service as installed but offline.
    if (auto stopped = owner_->stopBackendForHandoff(freshContext(deadlines_.backend.stopForHandoff)); !stopped)
      return failed(svcstate::InstalledOffline, "service_shutdown_failed",
                    "当前控制服务未能安全退出，已取消重启后台服务：" + stopped.error().text());
    return serviceManager().Restart(freshContext(deadlines_.backend.install));
  });
}

DirectoryActionResult ControlService::StopServiceAndQuit() {
  std::function<void()> quit;
  {
    std::lock_guard lock(hooksMu_);
    quit = hooks_.quit;
  }
  // Checked before anything is stopped: without a quit hook the network service would go down
  // while the interface stayed open.
  if (!quit) return directoryFailure("application_quit_unavailable", "当前界面无法完成程序退出");
  if (initErr_) return directoryFailure("backend_shutdown_unavailable", "后端安全退出功能不可用");
  // This result type has no service state, so the first value is ignored.
  auto refuse = [](const std::string&, std::string code, std::string message) {
    return directoryFailure(std::move(code), std::move(message));
  };
  return serviceAction<DirectoryActionResult>(refuse, [&]() -> DirectoryActionResult {
    if (auto stopped = owner_->stopBackendForHandoff(freshContext(deadlines_.shutdownStop)); !stopped)
      return directoryFailure("backend_shutdown_failed",
                              "服务或后端未能安全停止，界面已保留：" + stopped.error().text());
    (void)deleteBackendHandoff(handoff_->path());
    // Closed while this action still holds the gate, so no other action can be admitted between
    // its end and the actual quit.
    gate_.close();
    // Later, so that this answer still reaches the page.
    std::lock_guard lock(quitMu_);
    // quitMu_ guards the thread handle. A timer that was already started is kept, because
    // assigning to a joinable std::thread would terminate the program.
    if (!quitTimer_.joinable()) {
      // The hook, the delay and the context are captured by value, so the thread reads no members
      // of the service. The hook therefore runs on this thread, not on the caller's.
      quitTimer_ = std::thread([quit, delay = deadlines_.quitDelay, run = runCtx_] {
        run->waitFor(delay);
        quit();
      });
    }
    return {true, "", "网络服务已停止并恢复系统状态，正在退出界面", ""};
  });
}

ActionResult ControlService::OpenServiceApprovalSettings() {
  return serviceManager().OpenApprovalSettings(freshContext(deadlines_.approvalSettings));
}

serviceinstall::StartupDelayResult ControlService::SetServiceStartupDelay(int64_t seconds) {
  // Asks for the manager directly instead of through serviceManager(), so that a missing one gets
  // its own error code and the requested seconds come back in the answer.
  if (!parts_.serviceManager)
    return {false, "service_startup_delay_unavailable", "后台服务启动延迟管理器不可用", seconds};
  return parts_.serviceManager->SetStartupDelay(freshContext(deadlines_.startupDelay), seconds);
}

serviceinstall::TerminalCommandResult ControlService::GetServiceTerminalCommand(const std::string& action,
                                                                                const InstallOptions& options) {
  return serviceManager().TerminalCommand(action, options);
}

// The fallback is a function-local static, created once on first use, so the returned reference
// stays valid after the call and callers need no null check.
serviceinstall::Manager& ControlService::serviceManager() {
  // Without a platform manager every answer is the unsupported one.
  static serviceinstall::Manager unsupported(nullptr);
  return parts_.serviceManager ? *parts_.serviceManager : unsupported;
}

}  // namespace nbr::frontend
