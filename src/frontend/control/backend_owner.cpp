/*
 * Brings the backend to the interface's own version and stops, installs or restarts it as its
 * ownership requires. reconcilePlatformBackend is the main path: it keeps a backend that already
 * fits, otherwise it writes a record, stops the old one, installs the service or starts a
 * transient daemon, checks the version and restarts the network service if it ran before. Progress
 * goes through the shared handoff_, whose record carries the earlier running state across an
 * interrupted attempt. Settings and engine actions go through the client, so they need a backend
 * that answers.
 */
#include "frontend/control/backend_owner.h"

#include <thread>

#include "common/error_codes.h"
#include "common/log.h"
#include "common/service_states.h"
#include "common/text.h"
#include "common/utc_time.h"
#include "frontend/control/backend_predicates.h"
#include "frontend/control/handoff_record.h"

namespace nbr::frontend {

using common::ContextPtr;
using common::Error;
using common::fail;
using serviceinstall::ActionResult;
namespace bc = backendclient;

namespace {

constexpr const char* Auto = "auto";

// Online says nothing about compatibility; callers that need a usable backend test Compatible as
// well.
bool online(const bc::ConnectionView& v) { return v.Connection == "online"; }

std::string idempotencyKey(const char* prefix) { return prefix + common::compactUTC(std::chrono::system_clock::now()); }

// The undo for when nothing was switched off, so a caller can run the restore step without a
// special case.
common::Status noRestore() { return {}; }

}  // namespace

// Lets a poll loop end as soon as its context does instead of sleeping out the interval; the
// context's own error is then returned.
common::Status waitContext(const ContextPtr& ctx, std::chrono::milliseconds d) {
  if (ctx->waitFor(d)) return fail(*ctx->err());
  return {};
}

// Bound to the background context. Inside BackendOwner the member of the same name hides this one
// and binds to life_ instead.
ContextPtr freshContext(std::chrono::milliseconds d) {
  return common::Context::withTimeout(common::Context::background(), d);
}

// The client pointer and the handoff reference are not owned; both must outlive this object.
BackendOwner::BackendOwner(const bc::Client* client, std::shared_ptr<serviceinstall::Manager> services,
                           std::shared_ptr<TransientDaemon> transient, BackendHandoff& handoff, std::string ownVersion,
                           BackendTimings timings, common::ContextPtr life)
    : client_(client),
      services_(std::move(services)),
      transient_(std::move(transient)),
      handoff_(handoff),
      own_(std::move(ownVersion)),
      timings_(timings),
      life_(std::move(life)) {}

// Derived from life_ and not from a caller's context, so undo and restore steps can still run
// after the caller's context was cancelled or timed out.
ContextPtr BackendOwner::freshContext(std::chrono::milliseconds d) const {
  return common::Context::withTimeout(life_, d);
}

bc::ConnectionView BackendOwner::status(const ContextPtr& ctx) {
  if (!client_) return bc::ConnectionView{};
  return client_->GetStatus(ctx, Auto);
}

serviceinstall::Snapshot BackendOwner::snapshot(const ContextPtr& ctx) {
  return services_ ? services_->Status(ctx) : serviceinstall::Snapshot{};
}

// A missing transient daemon is an error here, unlike in installBackendForGUITransition, where the
// step is then skipped as a success.
common::Status BackendOwner::ensureTransient(const ContextPtr& ctx) {
  if (!transient_) return fail("当前平台不支持临时后端进程");
  return transient_->Ensure(ctx);
}

// --- start-up reconciliation ------------------------------------------------------------------

common::Status BackendOwner::reconcilePlatformBackend(const ContextPtr& ctx) {
  using common::Context;
  // Each step gets its own time limit beneath ctx, so a slow step does not use up the next one's
  // time, while cancelling the handoff reaches them all.
  auto within = [&](std::chrono::milliseconds d) { return Context::withTimeout(ctx, d); };
  handoff_.setBackendHandoffPhase(handoffphase::Checking, true);

  // Read before anything changes: wasRunning may come from an earlier attempt that did not finish,
  // and it is needed below.
  auto record = readBackendHandoff(handoff_.path(), own_);
  if (!record) return fail(record.error().wrap("读取后端交接记录"));

  // Only a damaged installation stops the handoff here; other repair states go on to the steps
  // below.
  serviceinstall::Snapshot s = snapshot(within(timings_.snapshot));
  if (s.State == svcstate::RepairRequired && s.ErrorCode == errc::ServiceInstallIntegrityFailed)
    return fail(
        "检测到 systemd 受管版本目录损坏，已暂停自动交接；请在“设置 > 系统 > "
        "后台服务维护”中选择“修复服务”或“重置服务安装”");
  const bool installed = installedServicePresent(s);

  bc::ConnectionView v = status(within(timings_.status));
  if (!online(v) && shouldEnsureTransientBeforeGUIHandoff(s)) {
    if (auto started = ensureTransient(within(timings_.ensureTransient)); !started)
      return fail(started.error().wrap("启动当前版本临时后端"));
    // The first view predates the daemon just started, so it must be read again.
    v = status(within(timings_.status));
  }
  // With no installed service the launch setting is switched off. It is written through the
  // backend, hence the online and compatible test.
  if (!installed && online(v) && v.Compatible) {
    if (auto set = setDaemonAutoStart(false); !set) return fail(set.error().wrap("同步未安装自动服务状态"));
  }

  // Keep what serves already.
  if (canKeepBackendForGUIHandoff(v, s, own_)) {
    if (installed) {
      if (auto set = setDaemonAutoStart(true); !set) return fail(set.error().wrap("修复后台服务自动启动偏好"));
    }
    // An earlier attempt stopped the network service and left its record; finish that part before
    // the record is deleted.
    if (record->wasRunning && v.Engine != "running") {
      if (auto restored = restoreRunningEngine(); !restored) return fail("恢复迁移前运行状态：" + restored.message);
    }
    return deleteBackendHandoff(handoff_.path());
  }

  // An installed service that is still coming up.
  if (installed && !online(v)) {
    handoff_.setBackendHandoffPhase(handoffphase::WaitingForService, true);
    // An online backend of another version does not end the wait; it goes on until the own version
    // answers, the time is up or ctx ends.
    const auto deadline = std::chrono::steady_clock::now() + timings_.serviceStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
      TRY(waitContext(ctx, timings_.servicePoll));
      v = status(within(timings_.servicePollStatus));
      if (exactVersion(v, own_)) {
        if (canKeepBackendForGUIHandoff(v, s, own_)) return deleteBackendHandoff(handoff_.path());
        // The right version answers but may not be kept as it is, so waiting longer would not
        // help: go on to the full handover.
        break;
      }
    }
  }

  // Hand over to the own version, remembering whether the network service ran.
  const bool wasRunning = record->wasRunning || (online(v) && v.Compatible && v.Engine == "running");
  BackendHandoffRecord fresh;
  fresh.schemaVersion = 1;
  fresh.targetVersion = own_;
  fresh.wasRunning = wasRunning;
  fresh.createdAt = common::rfc3339UTC(std::chrono::system_clock::now());
  fresh.phase = handoffphase::Pending;
  // Saved before anything is stopped, so an interruption from here on keeps wasRunning. The phase
  // changes that follow also need a record to update.
  if (auto written = writeBackendHandoff(handoff_.path(), fresh); !written)
    return fail(written.error().wrap("保存后端交接记录"));

  if (online(v)) {
    handoff_.setBackendHandoffPhase(handoffphase::StoppingOldDaemon, true);
    if (auto stopped = stopBackendForHandoff(within(timings_.stopForHandoff)); !stopped)
      return fail(stopped.error().wrap("旧后端未能安全退出"));
  }
  if (installed) {
    // Not cancelable: a service action that takes over now waits for the install instead of
    // cutting it short.
    handoff_.setBackendHandoffPhase(handoffphase::Committing, false);
    auto installCtx = within(timings_.install);
    ActionResult r = installBackendForGUITransition(installCtx);
    // Ends the context once the install has returned instead of leaving it to its time limit.
    installCtx->cancel();
    if (!r.Success) return fail(r.Message);
    // The service cannot serve until an administrator approves it, so a transient daemon has to.
    // The transition already tried this and ignored the result; here a failure ends the handoff.
    if (r.RequiresApproval) {
      if (auto started = ensureTransient(within(timings_.ensureTransient)); !started)
        return fail(started.error().wrap("系统服务等待管理员批准，且临时后端启动失败"));
    }
  } else {
    handoff_.setBackendHandoffPhase(handoffphase::Staging, true);
    if (auto started = ensureTransient(within(timings_.ensureTransient)); !started)
      return fail(started.error().wrap("启动新版本临时后端"));
  }

  handoff_.setBackendHandoffPhase(handoffphase::WaitingForReadiness, true);
  v = status(within(timings_.readinessStatus));
  // Being online is not enough: the old backend may still be the one answering. The message leaves
  // the version empty when nothing answers.
  if (!exactVersion(v, own_))
    return fail("后端版本不匹配：得到 " + (online(v) ? v.DaemonVersion : std::string()) + "，期望 " + own_);
  if (wasRunning) {
    if (auto restored = restoreRunningEngine(); !restored)
      return fail("新版本后端已就绪，但原先运行的服务未能恢复：" + restored.message);
  }
  // Reached only on full success. The failures after the record was written leave it in place, so
  // the next start can still restore the network service.
  return deleteBackendHandoff(handoff_.path());
}

// --- the daemon's launch setting --------------------------------------------------------------

common::Status BackendOwner::setDaemonAutoStart(bool enabled) {
  if (!client_) return fail("后端配置客户端不可用");
  // Optimistic update: the write names the revision it was based on. If another writer changes the
  // config between read and write, the update reports a conflict, and the next pass reads the new
  // settings and changes just this one field, so the other writer's change survives.
  for (int attempt = 0; attempt < SettingsWriteAttempts; ++attempt) {
    bc::ConfigResult read = client_->GetConfig(freshContext(timings_.status), Auto);
    if (!read.ok) return fail(read.message);
    // Already as wanted: nothing is written and no conflict can arise.
    if (read.config.settings.engine.startOnDaemonLaunch == enabled) return {};
    bc::Settings settings = read.config.settings;
    settings.engine.startOnDaemonLaunch = enabled;
    bc::ConfigResult written =
        client_->UpdateConfig(freshContext(timings_.status), Auto, read.config.revision, settings);
    if (written.ok) return {};
    // Only conflicts are worth another try; other errors are returned at once.
    if (!written.conflict) return fail(written.message);
  }
  return fail("配置持续发生 revision 冲突");
}

// Switches the setting off and returns the function that switches it on again. If it was off
// already, the returned function does nothing, so a user's choice of off is kept. The function
// captures this and must not outlive the object.
common::Result<BackendOwner::RestoreFunction> BackendOwner::suppressDaemonAutoStart() {
  if (!client_) return fail("后端配置客户端不可用");
  bc::ConfigResult read = client_->GetConfig(freshContext(timings_.status), Auto);
  if (!read.ok) return fail(read.message);
  if (!read.config.settings.engine.startOnDaemonLaunch) return RestoreFunction(noRestore);
  TRY(setDaemonAutoStart(false));
  return RestoreFunction([this] { return setDaemonAutoStart(true); });
}

common::Result<BackendOwner::RestoreFunction> BackendOwner::suppressDaemonAutoStartForTransition() {
  if (!client_) return fail("后端配置客户端不可用");
  bc::ConnectionView v = status(freshContext(timings_.suppressStatus));
  // Offline, or another version: there is nothing to switch off through this client, so the
  // transition goes on with an empty undo.
  if (!online(v) || v.DaemonVersion != own_) return RestoreFunction(noRestore);
  if (!v.Compatible) return fail("在线后端版本不兼容，无法暂时关闭后台自动启动");
  return suppressDaemonAutoStart();
}

common::Status BackendOwner::restoreDaemonAutoStart(bool wasRunning) {
  // The write needs a backend that answers, so after a failure the transient daemon is started and
  // the write tried once more. If that fails too, both errors are reported.
  if (auto first = setDaemonAutoStart(true); !first) {
    restartTransient();
    if (auto second = setDaemonAutoStart(true); !second) return fail(Error::join({first.error(), second.error()}));
  }
  if (wasRunning && !engineIsRunning()) {
    if (auto restored = restoreRunningEngine(); !restored) return fail(restored.code + ": " + restored.message);
  }
  return {};
}

// --- installing for the interface's version ---------------------------------------------------

ActionResult BackendOwner::installBackendForGUITransition(const ContextPtr& ctx) {
  return runInstalledBackendTransition(
      ctx, [this] { return suppressDaemonAutoStartForTransition(); },
      [this](const ContextPtr& c) {
        if (!services_) return serviceinstall::Manager(nullptr).Install(c, serviceinstall::InstallOptions{Auto});
        return services_->Install(c, serviceinstall::InstallOptions{Auto});
      },
      [this](const ContextPtr& c) { return transient_ ? transient_->Ensure(c) : common::Status{}; });
}

// Keeps the order suppress, install, restore. A failed suppress ends it before the install; after
// that the setting is restored whether or not the install succeeded. A failed restore replaces the
// install's result, but keeps its message in front and its RequiresApproval flag.
ActionResult BackendOwner::runInstalledBackendTransition(
    const ContextPtr& ctx, const std::function<common::Result<RestoreFunction>()>& suppress,
    const std::function<ActionResult(const ContextPtr&)>& install,
    const std::function<common::Status(const ContextPtr&)>& ensureTransient) {
  auto restore = suppress();
  if (!restore)
    return {false, svcstate::RepairRequired, false, "service_autostart_suppress_failed",
            "GUI 交接前无法暂时关闭后台自动启动：" + restore.error().text()};
  ActionResult r = install(ctx);
  // Comes before the restore, which needs a backend to write through. The result is ignored
  // because a failed restore is reported next.
  if (r.RequiresApproval) (void)ensureTransient(ctx);
  if (auto restored = (*restore)(); !restored)
    return {false, svcstate::RepairRequired, r.RequiresApproval, "service_autostart_restore_failed",
            r.Message + "；后台开机启动设置未能恢复"};
  return r;
}

// --- the network service ----------------------------------------------------------------------

RestoreOutcome BackendOwner::restoreRunningEngine() {
  if (!client_) return {EngineStateRestoreFailed, "后端配置客户端不可用"};
  // A failed trial ends the restore before any start is submitted.
  bc::TrialResult trial = client_->PrepareTrial(freshContext(timings_.trial), Auto);
  if (!trial.ok) return {EngineStateRestoreFailed, trial.message};
  bc::OperationResult op =
      client_->SubmitEngineAction(freshContext(timings_.status), Auto, "start", idempotencyKey("service-switch-"));
  if (!op.ok) return {EngineStateRestoreFailed, op.message};
  const auto submitted = std::chrono::steady_clock::now();
  // Takes no caller context: the calls are bound to life_ and the loop to restoreWait, so
  // cancelling the handoff does not cut the restart short.
  while (op.operation.state == "running" && std::chrono::steady_clock::now() - submitted < timings_.restoreWait) {
    std::this_thread::sleep_for(timings_.restorePoll);
    // Polls by the id in the reply itself, or the one inside the operation when that is empty.
    std::string id = op.operationId.empty() ? op.operation.id : op.operationId;
    op = client_->GetEngineOperation(freshContext(timings_.status), Auto, id);
    if (!op.ok) return {EngineStateRestoreFailed, op.message};
  }
  // An empty outcome means success. An operation still running when the time is up falls through
  // to the failure, with its own message if it has one, else the timeout text.
  if (op.operation.state == "succeeded") return {};
  return {EngineStateRestoreFailed, op.operation.message.empty() ? "等待后端恢复运行超时" : op.operation.message};
}

bool BackendOwner::engineIsRunning() {
  if (!client_) return false;
  bc::ConnectionView v = status(freshContext(timings_.status));
  // An incompatible backend counts as not running, whatever engine state it reports.
  return online(v) && v.Compatible && v.Engine == "running";
}

bool BackendOwner::backendIsOnline() {
  if (!client_) return false;
  bc::ConnectionView v = status(freshContext(timings_.status));
  return online(v) && v.Compatible;
}

// Best effort: the caller repeats its own operation afterwards and reports that result.
void BackendOwner::restartTransient() {
  if (transient_) (void)ensureTransient(freshContext(timings_.restartTransient));
}

// --- stopping by ownership --------------------------------------------------------------------

common::Status BackendOwner::stopBackendForHandoff(const ContextPtr& ctx) {
  if (!client_) return fail("后端安全停止客户端不可用");
  // Without a service manager nothing can be installed as a service, so the backend is handled as
  // transient.
  if (!services_) return stopTransientBackendAndWait(ctx);
  serviceinstall::Snapshot s = snapshot(common::Context::withTimeout(ctx, timings_.status));
  return stopBackendAccordingToOwnership(
      ctx, [this](const ContextPtr& c) { return stopManagedEngineAndWait(c); },
      [this](const ContextPtr& c) { return stopTransientBackendAndWait(c); }, s);
}

common::Status BackendOwner::stopBackendAccordingToOwnership(const ContextPtr& ctx, const StopFunction& stopManaged,
                                                             const StopFunction& stopTransient,
                                                             const serviceinstall::Snapshot& s) {
  // An installed service keeps its daemon: the install replaces it. Only its network service
  // stops.
  if (installedServicePresent(s)) {
    if (!stopManaged) return fail("系统托管后端的网络服务停止功能不可用");
    return stopManaged(ctx);
  }
  if (!stopTransient) return fail("临时后端安全退出功能不可用");
  return stopTransient(ctx);
}

// Stops the network service but leaves the daemon up. Each pass reads the state again; only a
// transitional state leads to another pass, so at most one stop is submitted. The loops have no
// time limit of their own and rely on ctx to end them.
common::Status BackendOwner::stopManagedEngineAndWait(const ContextPtr& ctx) {
  using common::Context;
  if (!client_) return fail("网络服务停止客户端不可用");
  for (;;) {
    bc::ConnectionView v = status(Context::withTimeout(ctx, timings_.status));
    // A backend that is not online counts as stopped.
    if (!online(v)) return {};
    if (!v.Compatible) return fail("当前系统后端版本不兼容，无法安全停止网络服务");
    if (v.Engine == "stopped") return {};
    // Another action is under way: wait for it to settle before deciding whether a stop is needed.
    if (v.Engine == "starting" || v.Engine == "stopping" || v.Engine == "reloading") {
      TRY(waitContext(ctx, timings_.stopPoll));
      continue;
    }
    bc::OperationResult op = client_->SubmitEngineAction(Context::withTimeout(ctx, timings_.status), Auto, "stop",
                                                         idempotencyKey("lifecycle-stop-"));
    if (!op.ok) return fail(op.message.empty() ? "后端未接受网络服务停止请求" : op.message);
    while (op.operation.state == "running") {
      TRY(waitContext(ctx, timings_.stopPoll));
      std::string id = op.operationId.empty() ? op.operation.id : op.operationId;
      op = client_->GetEngineOperation(Context::withTimeout(ctx, timings_.status), Auto, id);
      if (!op.ok) return fail(op.message.empty() ? "无法确认网络服务停止结果" : op.message);
    }
    if (op.operation.state != "succeeded") {
      std::string text = op.operation.message;
      if (!op.operation.detail.empty()) text += "：" + op.operation.detail;
      // Message and detail are joined, then trimmed. Example: a message of blanks with no detail
      // becomes empty, so the general text is returned instead.
      text = std::string(common::trimSpace(text));
      return fail(text.empty() ? "网络服务未能完整停止并恢复系统状态" : text);
    }
    v = status(Context::withTimeout(ctx, timings_.status));
    if (!online(v)) return {};
    // A succeeded operation is not taken as proof: the engine must report stopped, no operation
    // may be pending and each listed component must be stopped. A missing component list passes as
    // empty.
    if (v.Compatible && v.Engine == "stopped" && v.CurrentOperation.empty()) {
      for (const auto& c : v.Components.value_or(std::vector<bc::ComponentStatus>{})) {
        if (c.state != "stopped") return fail("后端停止操作已结束，但组件 " + c.name + " 仍处于 " + c.state + " 状态");
      }
      return {};
    }
    return fail("后端停止操作已结束，但网络服务尚未进入稳定停止状态");
  }
}

common::Status BackendOwner::stopTransientBackendAndWait(const ContextPtr& ctx) {
  if (transient_) TRY(transient_->Stop(ctx));
  bc::ConnectionView v = status(common::Context::withTimeout(ctx, timings_.shutdownPollStatus));
  // Another daemon than the one just stopped may still be answering; it is asked to shut down
  // through the client.
  if (online(v)) return stopBackendAndWait(ctx);
  return {};
}

common::Status BackendOwner::stopBackendAndWait(const ContextPtr& ctx) {
  if (!client_) return fail("后端安全退出客户端不可用");
  TRY(client_->ShutdownDaemon(ctx, Auto));
  // The shutdown request only starts the exit, so poll until the backend is no longer online.
  // These polls are bound to life_ and shutdownWait, not to ctx.
  const auto deadline = std::chrono::steady_clock::now() + timings_.shutdownWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!online(status(freshContext(timings_.shutdownPollStatus)))) return {};
    std::this_thread::sleep_for(timings_.shutdownPoll);
  }
  return fail("等待后端进程退出超时");
}

}  // namespace nbr::frontend
