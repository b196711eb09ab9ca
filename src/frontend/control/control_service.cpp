/*
 * Answers the page's calls by passing them to the daemon client, the service manager or one of the
 * bridges it owns. Calls sent through `forward` get a deadline under `runCtx_`, so cancelling that
 * one context ends them together; engine actions instead hold a lifecycle gate and use contexts
 * that quitting does not cancel. Start-up opens the log stream, then either resumes after an
 * update or begins the backend handoff. Shutdown cancels, waits for a running lifecycle action,
 * ends the background work and only then decides whether to stop the daemon. The shell's hooks are
 * shared between threads under `hooksMu_`.
 */
#include "frontend/control/control_service.h"

#include <algorithm>

#include "common/error_codes.h"
#include "common/log.h"
#include "frontend/control/backend_predicates.h"
#include "frontend/control/engine_block.h"
#include "frontend/control/handoff_record.h"
#include "frontend/control/status_merge.h"
#include "frontend/control/transient_binding.h"
#include "frontend/paths_unavailable.h"
#include "proxyenv/environment.h"
#include "serviceinstall/manager/default_manager.h"
#include "userconfigdir/user_config_dir.h"

namespace nbr::frontend {

using common::Context;
using common::ContextPtr;
namespace bc = backendclient;

namespace {

// Lets `client_` be constructed even when the configuration failed; `initErr_` then keeps that
// empty-configured client from being used.
bc::Config configOrEmpty(const common::Result<bc::Config>& config) { return config ? *config : bc::Config{}; }

}  // namespace

// Works on its own copy of the deadlines. The fields are listed by hand, so a new duration must be
// added to a list or it keeps its full length.
ControlDeadlines scaled(ControlDeadlines d, double factor) {
  auto scale = [factor](std::chrono::milliseconds& v) {
    // Cuts to whole milliseconds but never below 1. With a factor of 0.001, 8 s becomes 8 ms,
    // while 100 ms gives 0.1, which is cut to 0 and raised to 1, so no wait or poll interval turns
    // into zero.
    v = std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(v.count()) * factor)));
  };
  for (auto* v :
       {&d.status,       &d.exportDiagnostics,  &d.resetConfig,         &d.cdnBenchmark,    &d.certificateAction,
        &d.reloadRules,  &d.updateRuleCatalog,  &d.activateRuleCatalog, &d.importUserFile,  &d.testDNSUpstreams,
        &d.prepareTrial, &d.submitEngineAction, &d.approvalSettings,    &d.startupDelay,    &d.uiStartupStatus,
        &d.setUIStartup, &d.resetStop,          &d.shutdownStop,        &d.handoffTakeover, &d.quitDelay})
    scale(*v);
  // A reference into the copy, so the nested timings are scaled in the value that is returned.
  BackendTimings& t = d.backend;
  for (auto* v :
       {&t.snapshot, &t.status, &t.ensureTransient, &t.serviceStartWait, &t.servicePoll, &t.servicePollStatus,
        &t.stopForHandoff, &t.install, &t.readinessStatus, &t.suppressStatus, &t.trial, &t.restoreWait, &t.restorePoll,
        &t.restartTransient, &t.stopPoll, &t.shutdownWait, &t.shutdownPollStatus, &t.shutdownPoll})
    scale(*v);
  return d;
}

// Fills in only the parts the caller left empty, so parts handed in are kept. A failed
// configuration is logged, not fatal: the service is still built and answers its calls with an
// error result.
std::shared_ptr<ControlService> ControlService::NewControlService(ControlServiceParts parts,
                                                                  ControlDeadlines deadlines) {
  auto config = bc::DefaultConfig();
  if (!config) common::logf("control service: {}", config.error().text());
  if (!parts.serviceManager) parts.serviceManager = serviceinstall::NewDefaultForVersion(kVersion);
  if (parts.handoffRecordPath.empty()) parts.handoffRecordPath = defaultBackendHandoffPath();
  // The session-only daemon needs the configuration, so without one this part stays null and its
  // users check for that. It must also come before the configuration is moved into the constructor
  // below.
  if (!parts.transient && config) parts.transient = NewTransientDaemon(*config, kVersion);
  if (!parts.uiStartup)
    parts.uiStartup = std::make_shared<uistartup::Manager>(std::make_shared<uistartup::LinuxAdapter>());
  return std::make_shared<ControlService>(std::move(config), std::move(parts), deadlines);
}

// Builds the bridges and owners around shared callbacks. They hold `this` or a pointer to
// `client_`, so the work they run has to end before the members go, which the destructor sees to.
ControlService::ControlService(common::Result<bc::Config> config, ControlServiceParts parts, ControlDeadlines deadlines)
    : client_(configOrEmpty(config)), initErr_(!config), parts_(std::move(parts)), deadlines_(deadlines) {
  // Goes through `emit`, which looks the hook up for each event, so hooks installed after
  // construction still take effect.
  auto emitFn = [this](const std::string& event, const common::Json& payload) { emit(event, payload); };
  auto pageOpenFn = [this] { return pageOpen(); };
  // A null pointer tells the bridges and owners that there is no usable client.
  const bc::Client* client = initErr_ ? nullptr : &client_;
  auto emitTextFn = [this](const std::string& event, std::string payload) { emitText(event, std::move(payload)); };
  logs_ = std::make_unique<LogStreamBridge>(client, emitTextFn, LogBridgeTimings{}, runCtx_, pageOpenFn);
  connections_ =
      std::make_unique<ConnectionStreamBridge>(client, emitTextFn, ConnectionBridgeTimings{}, runCtx_, pageOpenFn);
  // Created before the two owners because both keep a reference to it.
  handoff_ = std::make_unique<BackendHandoff>(parts_.handoffRecordPath, kVersion, emitFn, runCtx_);
  // This owner has the default background life, so its requests still work after `runCtx_` is
  // cancelled; serviceShutdown depends on that.
  owner_ = std::make_unique<BackendOwner>(client, parts_.serviceManager, parts_.transient, *handoff_, kVersion,
                                          deadlines_.backend);
  // The same parts, but tied to `runCtx_`: requests of the handoff and the resume that have their
  // own time-outs still end when the program quits.
  handoffOwner_ = std::make_unique<BackendOwner>(client, parts_.serviceManager, parts_.transient, *handoff_, kVersion,
                                                 deadlines_.backend, runCtx_);
  UpdateBridgeParts updates;
  updates.updater = parts_.newUpdater ? parts_.newUpdater() : appupdate::NewManager(kVersion);
  updates.emit = emitFn;
  if (client) {
    updates.readProxyPreference = [client](const ContextPtr& ctx) -> std::optional<bool> {
      bc::ConfigResult r = client->GetConfig(ctx, "auto");
      // No value means the preference could not be read, which is different from a preference that
      // is off.
      if (!r.ok) return std::nullopt;
      return r.config.settings.network.useProxyEnvironment;
    };
  }
  updates.closing = [this] { return gate_.closing(); };
  if (parts_.notifier) {
    updates.statusObserver = [notifier = parts_.notifier](const appupdate::Status& st) {
      notifier->notifyApplicationUpdate(st.success, st.available, st.latestVersion, st.automatic);
    };
  }
  updates.applyEnvironment = [](bool use) { proxyenv::ApplyProcessEnvironment(use); };
  updates_ = std::make_unique<UpdateBridge>(std::move(updates), runCtx_, kVersion);
}

// Covers the case where serviceShutdown never ran; if it did, the cleanup is not repeated. The
// quit timer is joined last, under the lock that guards it.
ControlService::~ControlService() {
  stopBackgroundWork();
  std::lock_guard lock(quitMu_);
  if (quitTimer_.joinable()) quitTimer_.join();
}

// Called from both serviceShutdown and the destructor; a second caller waits for the first to
// finish and then does nothing. It must not run on `resumeThread_`, which it joins.
void ControlService::stopBackgroundWork() {
  std::call_once(stopOnce_, [&] {
    // Cancelled first, so that the work waited for below is already being told to end.
    runCtx_->cancel();
    logs_->CloseLogStream();
    connections_->CloseConnectionStream();
    // The handoff's work runs on the owner: it ends before either goes.
    handoff_->stopBackendHandoff();
    // The thread exists only after an update. Destroying it unjoined would terminate the program.
    if (resumeThread_.joinable()) resumeThread_.join();
  });
}

common::Status ControlService::serviceStartup(const ContextPtr& ctx) {
  // Ends the service's own context when the caller's ends. The callback holds the context itself
  // rather than `this`.
  if (ctx) runLink_ = ctx->onDone([run = runCtx_] { run->cancel(); });
  // A failed configuration does not fail the start: the program comes up and its calls report the
  // problem.
  if (initErr_) return {};
  logs_->StartLogStream("auto", 0);
  if (parts_.uiStartup) {
    // A failure here is only logged; a login entry that could not be reconciled does not keep the
    // program from starting.
    if (auto moved = parts_.uiStartup->reconcile(); !moved) common::logf("登录启动项: {}", moved.error().text());
  }
  if (!parts_.updateResume.HealthMarker.empty()) {
    // Off the loop's thread: it may wait for the polkit dialog and the service install. A failure
    // ends the program's run as a failed start would.
    std::promise<common::Status> outcome;
    // The future is taken before the promise moves into the thread, and shared so that more than
    // one reader can wait for the outcome.
    resumeResult_ = outcome.get_future().share();
    resumeThread_ = std::thread([this, outcome = std::move(outcome)]() mutable {
      common::Status resumed = resumeAfterUpdate(runCtx_);
      if (!resumed) {
        common::logf("control service: {}", resumed.error().text());
        std::function<void(const common::Error&)> fail;
        {
          std::lock_guard lock(hooksMu_);
          fail = hooks_.fail;
        }
        if (fail) fail(resumed.error());
      }
      // Set after the failure hook has returned, so whoever waits for the outcome sees a failure
      // only once it has been reported.
      outcome.set_value(std::move(resumed));
    });
    // The ordinary handoff is not started on this path: the resume itself installs the service or
    // ensures the session-only daemon.
    return {};
  }
  if (parts_.reconcileAtStartup) startBackendHandoff();
  return {};
}

// Runs in a fixed order: check the executable, bring up the backend, restore the network service,
// write the health marker. An early return leaves the marker unwritten, so it stands only for a
// run whose executable matched and whose backend step succeeded.
common::Status ControlService::resumeAfterUpdate(const ContextPtr& ctx) {
  const appupdate::Resume& r = parts_.updateResume;
  auto valid =
      appupdate::ValidateCurrentExecutable(r.ExpectedVersion, r.ExpectedExecutableSHA256, kVersion, parts_.executable);
  if (!valid) return common::fail(valid.error().wrap("验证更新后的主程序"));
  if (r.ServiceInstalled) {
    // This limit is fixed here, apart from the deadlines that `scaled` adjusts.
    auto installed = handoffOwner_->installBackendForGUITransition(Context::withTimeout(ctx, 600s));
    if (!installed.Success) return common::fail("迁移已安装后端服务: " + installed.Message);
  } else if (auto ensured = handoffOwner_->ensureTransient(ctx); !ensured) {
    return common::fail(ensured.error().wrap("启动新版本临时后端"));
  }
  if (r.WasRunning) {
    // A failed restore does not fail the resume. The new backend is ready, so the user gets a
    // message and the health marker is still written.
    if (RestoreOutcome restored = handoffOwner_->restoreRunningEngine(); !restored) {
      updates_->setResumeMessage("新版本后端已就绪，但更新前运行的服务未能自动恢复：" + restored.message);
    }
  }
  auto healthy = appupdate::SignalHealthy(r.HealthMarker, kVersion, parts_.executable);
  if (!healthy) return common::fail(healthy.error().wrap("写入更新健康确认"));
  return {};
}

// Shared by the start-up and by RunEngineAction's retry. The work runs on `handoffOwner_`, so it
// ends with `runCtx_`.
bool ControlService::startBackendHandoff() {
  return handoff_->startBackendHandoff(
      [this](const ContextPtr& ctx) { return handoffOwner_->reconcilePlatformBackend(ctx); });
}

void ControlService::serviceShutdown() {
  std::call_once(shutdownOnce_, [&] {
    // Calls other than a lifecycle action end now; a running lifecycle action is waited for,
    // and none starts after it.
    runCtx_->cancel();
    // Held to the end of this block, so no lifecycle action can begin while the daemon is examined
    // and stopped.
    LifecycleGate::Admission held = gate_.holdForShutdown();
    // The handoff has to be over before the status is read; otherwise it could start or replace a
    // daemon while this decides about stopping it.
    stopBackgroundWork();
    if (initErr_) return;
    // Uses a fresh context and the owner with the background life, because anything under
    // `runCtx_` has already been cancelled.
    bc::ConnectionView view = owner_->status(freshContext(deadlines_.status));
    serviceinstall::Snapshot snapshot = owner_->snapshot(freshContext(deadlines_.status));
    // A session-only daemon whose network service is stopped goes with the interface; one whose
    // network service runs keeps running.
    if (!installedServicePresent(snapshot) && view.Connection == "online" && view.Compatible &&
        view.Engine == "stopped") {
      auto stopCtx = freshContext(deadlines_.shutdownStop);
      // A failed stop is logged and the quit goes on.
      if (auto stopped = owner_->stopBackendAndWait(stopCtx); !stopped)
        common::logf("control service: {}", stopped.error().text());
      stopCtx->cancel();
    }
  });
}

void ControlService::installShellHooks(const ShellHooks& hooks) {
  std::lock_guard lock(hooksMu_);
  hooks_ = hooks;
}

// The hook is copied under the lock and called after it is released, so a slow hook, or one that
// calls back into this service, does not block on `hooksMu_`. Without a hook the event is dropped.
void ControlService::emit(const std::string& event, const common::Json& payload) {
  std::function<void(const std::string&, const common::Json&)> fn;
  {
    std::lock_guard lock(hooksMu_);
    fn = hooks_.emit;
  }
  if (fn) fn(event, payload);
}

// The payload is already encoded JSON, so a shell with a text hook receives it without a decode.
// For the other hook it is decoded first, and text that does not decode is dropped.
void ControlService::emitText(const std::string& event, std::string payloadJson) {
  std::function<void(const std::string&, std::string)> text;
  std::function<void(const std::string&, const common::Json&)> json;
  {
    std::lock_guard lock(hooksMu_);
    text = hooks_.emitText;
    json = hooks_.emit;
  }
  if (text) {
    text(event, std::move(payloadJson));
  } else if (json) {
    // A shell that only takes documents gets one.
    if (auto value = common::decodeValue(payloadJson)) json(event, *value);
  }
}

// Without an `emit` hook nobody can receive events, so the page counts as closed. With `emit` but
// no `pageOpen` hook it counts as open.
bool ControlService::pageOpen() {
  std::function<bool()> open;
  {
    std::lock_guard lock(hooksMu_);
    if (!hooks_.emit) return false;
    open = hooks_.pageOpen;
  }
  return !open || open();
}

// Ends at the deadline or when the program quits, whichever comes first. Once shutdown has begun,
// a context made here is cancelled from the start.
ContextPtr ControlService::callContext(std::chrono::milliseconds deadline) const {
  return Context::withTimeout(runCtx_, deadline);
}

// The common path of the daemon calls: it refuses without a client, runs the call on the caller's
// thread, and ends the context as soon as the answer is there. `R` must be a type that
// `pathsUnavailable` can build.
template <typename R, typename F>
R ControlService::forward(std::chrono::milliseconds deadline, F&& call) {
  if (initErr_) return pathsUnavailable<R>();
  auto ctx = callContext(deadline);
  R result = call(ctx);
  ctx->cancel();
  return result;
}

serviceinstall::Snapshot ControlService::serviceSnapshot(const ContextPtr& ctx) {
  // Without a service manager nothing is known about the installation: an empty snapshot
  // leaves the daemon's view as it is.
  return parts_.serviceManager ? parts_.serviceManager->Status(ctx) : serviceinstall::Snapshot{};
}

// Builds the view in layers: the daemon's answer, version mismatch, failed session-only start,
// service snapshot, handoff. One context covers both the status request and the snapshot, so a
// slow daemon leaves less time for the snapshot. Without a client the installation is still merged
// in.
bc::ConnectionView ControlService::GetStatus(const Policy& policy) {
  auto ctx = callContext(deadlines_.status);
  bc::ConnectionView view;
  if (initErr_) {
    view = repairRequiredView();
  } else {
    view = client_.GetStatus(ctx, policy);
    markVersionMismatch(view, kVersion);
    // When no daemon answers, the last failed start of the session-only one can explain why.
    if (view.Connection != "online" && parts_.transient) {
      if (auto err = parts_.transient->lastStartError()) markTransientFailure(view, *err);
    }
    // A daemon that went, came or was replaced is most often an installation changed outside
    // the program (the terminal command): the cached service status no longer holds.
    std::string connection = view.Connection + "\n" + view.DaemonVersion + "\n" + view.DaemonLaunchMode;
    bool changed = false;
    {
      // Compared and replaced under one lock, so of two calls that see the same change only one
      // drops the cache.
      std::lock_guard lock(connectionMu_);
      changed = connection != lastConnection_;
      lastConnection_ = std::move(connection);
    }
    // Has to come before the snapshot below, so that this very answer no longer uses the outdated
    // status.
    if (changed && parts_.serviceManager) parts_.serviceManager->DropCachedStatus();
  }
  serviceinstall::Snapshot snapshot = serviceSnapshot(ctx);
  view = mergeServiceStatusForPlatform(kPlatform, std::move(view), snapshot);

  HandoffView handoff;
  std::tie(handoff.running, handoff.message) = handoff_->runningAndMessage();
  handoff.operation = handoff_->operation();
  applyHandoff(view, handoff);

  if (parts_.notifier) {
    // Judged on the finished view, and on each call: while a failure lasts, the notifier is told
    // again with every status request.
    if (view.Engine == "failed")
      parts_.notifier->notifyEngineFailure(view.FailedComponent, errc::EngineFailed, view.LastError);
    parts_.notifier->notifyDNSDriverWarning(view);
  }
  ctx->cancel();
  return view;
}

// Settings.

template <typename F>
bc::ConfigResult ControlService::forwardConfig(std::chrono::milliseconds deadline, F&& call) {
  // Checked here as well as in `forward`, so that an answer made up for a missing client reaches
  // neither the observer nor the proxy preference.
  if (initErr_) return pathsUnavailable<bc::ConfigResult>();
  auto result = forward<bc::ConfigResult>(deadline, std::forward<F>(call));
  if (parts_.configObserver) parts_.configObserver->configResult(result);
  // Both reads and writes pass here, so the update bridge follows the setting without a request of
  // its own. `ok` goes along to mark a failed answer.
  updates_->applyProxyPreference(result.ok, result.config.settings.network.useProxyEnvironment);
  return result;
}

bc::ConfigResult ControlService::GetConfig(const Policy& policy) {
  return forwardConfig(deadlines_.status, [&](const ContextPtr& ctx) { return client_.GetConfig(ctx, policy); });
}

bc::ConfigResult ControlService::SaveConfig(const Policy& policy, uint64_t revision, const bc::Settings& s) {
  return forwardConfig(deadlines_.status,
                       [&](const ContextPtr& ctx) { return client_.UpdateConfig(ctx, policy, revision, s); });
}

bc::ConfigResult ControlService::ResetConfig(const Policy& policy) {
  return forwardConfig(deadlines_.resetConfig, [&](const ContextPtr& ctx) { return client_.ResetConfig(ctx, policy); });
}

bc::CDNBenchmarkResult ControlService::BenchmarkCDN(const Policy& policy, uint64_t revision, const bc::Settings& s) {
  return forward<bc::CDNBenchmarkResult>(
      deadlines_.cdnBenchmark, [&](const ContextPtr& ctx) { return client_.BenchmarkCDN(ctx, policy, revision, s); });
}

bc::CDNBenchmarkResult ControlService::BenchmarkCDNProvider(const Policy& policy, uint64_t revision,
                                                            const bc::Settings& s, const std::string& provider) {
  return forward<bc::CDNBenchmarkResult>(deadlines_.cdnBenchmark, [&](const ContextPtr& ctx) {
    return client_.BenchmarkCDNProvider(ctx, policy, revision, s, provider);
  });
}

// `forward` holds no lock, so on this side a progress request need not wait for a running
// benchmark.
bc::CDNBenchmarkProgressResult ControlService::GetCDNBenchmarkProgress(const Policy& policy) {
  return forward<bc::CDNBenchmarkProgressResult>(
      deadlines_.status, [&](const ContextPtr& ctx) { return client_.GetCDNBenchmarkProgress(ctx, policy); });
}

// Root certificate.

bc::CertificateResult ControlService::GetCertificateStatus(const Policy& policy) {
  return forward<bc::CertificateResult>(
      deadlines_.status, [&](const ContextPtr& ctx) { return client_.GetCertificateStatus(ctx, policy); });
}

// Install, remove and reset share one client request and one deadline; only the action text
// differs, and the compiler would not catch a misspelled one.
bc::CertificateResult ControlService::InstallCertificate(const Policy& policy) {
  return forward<bc::CertificateResult>(deadlines_.certificateAction, [&](const ContextPtr& ctx) {
    return client_.CertificateAction(ctx, policy, "install");
  });
}

bc::CertificateResult ControlService::RemoveCertificate(const Policy& policy) {
  return forward<bc::CertificateResult>(deadlines_.certificateAction, [&](const ContextPtr& ctx) {
    return client_.CertificateAction(ctx, policy, "remove");
  });
}

bc::CertificateResult ControlService::ResetCertificate(const Policy& policy) {
  return forward<bc::CertificateResult>(deadlines_.certificateAction, [&](const ContextPtr& ctx) {
    return client_.CertificateAction(ctx, policy, "reset");
  });
}

// Rule catalog and user files.

bc::RulesResult ControlService::GetRules(const Policy& policy) {
  return forward<bc::RulesResult>(deadlines_.status,
                                  [&](const ContextPtr& ctx) { return client_.GetRules(ctx, policy); });
}

bc::RulesResult ControlService::ReloadRules(const Policy& policy) {
  return forward<bc::RulesResult>(deadlines_.reloadRules,
                                  [&](const ContextPtr& ctx) { return client_.ReloadRules(ctx, policy); });
}

bc::RulesResult ControlService::SaveRules(const Policy& policy, uint64_t revision,
                                          const std::vector<std::string>& enabled,
                                          const std::vector<std::string>& quicEnabled) {
  return forward<bc::RulesResult>(deadlines_.status, [&](const ContextPtr& ctx) {
    return client_.UpdateRules(ctx, policy, revision, enabled, quicEnabled);
  });
}

bc::RuleUpdateResult ControlService::UpdateRuleCatalog(const Policy& policy) {
  return forward<bc::RuleUpdateResult>(deadlines_.updateRuleCatalog,
                                       [&](const ContextPtr& ctx) { return client_.UpdateRuleCatalog(ctx, policy); });
}

bc::RuleActivationResult ControlService::ActivateRuleCatalog(const Policy& policy, uint64_t revision,
                                                             const std::string& sha256) {
  return forward<bc::RuleActivationResult>(deadlines_.activateRuleCatalog, [&](const ContextPtr& ctx) {
    return client_.ActivateRuleCatalog(ctx, policy, revision, sha256);
  });
}

bc::RuleActivationResult ControlService::RollbackRuleCatalog(const Policy& policy, uint64_t revision,
                                                             const std::string& sha256) {
  // Shares the deadline of the activation, so changing that value affects both directions.
  return forward<bc::RuleActivationResult>(deadlines_.activateRuleCatalog, [&](const ContextPtr& ctx) {
    return client_.RollbackRuleCatalog(ctx, policy, revision, sha256);
  });
}

bc::RuleLifecycleResult ControlService::GetRuleUpdateStatus(const Policy& policy) {
  return forward<bc::RuleLifecycleResult>(
      deadlines_.status, [&](const ContextPtr& ctx) { return client_.GetRuleUpdateStatus(ctx, policy); });
}

bc::RuleLifecycleResult ControlService::DiscardRuleCandidate(const Policy& policy) {
  return forward<bc::RuleLifecycleResult>(
      deadlines_.status, [&](const ContextPtr& ctx) { return client_.DiscardRuleCandidate(ctx, policy); });
}

bc::UserFilePreviewResult ControlService::PreviewUserFile(const Policy& policy, const std::string& slot,
                                                          const std::string& sourceName, const std::string& content) {
  return forward<bc::UserFilePreviewResult>(deadlines_.status, [&](const ContextPtr& ctx) {
    return client_.PreviewUserFile(ctx, policy, slot, sourceName, content);
  });
}

bc::UserFileContentResult ControlService::GetUserFileContent(const Policy& policy, const std::string& slot) {
  return forward<bc::UserFileContentResult>(
      deadlines_.status, [&](const ContextPtr& ctx) { return client_.GetUserFileContent(ctx, policy, slot); });
}

bc::UserFileImportResult ControlService::ImportUserFile(const Policy& policy, const std::string& slot,
                                                        const std::string& sourceName, const std::string& content,
                                                        const std::string& expectedTargetSHA256) {
  // The expected hash is only passed on; this side does not compare it with the target.
  return forward<bc::UserFileImportResult>(deadlines_.importUserFile, [&](const ContextPtr& ctx) {
    return client_.ImportUserFile(ctx, policy, slot, sourceName, content, expectedTargetSHA256);
  });
}

bc::DNSUpstreamTestResult ControlService::TestDNSUpstreams(const ContextPtr& call, const Policy& policy,
                                                           const bc::DNSUpstreamSettings& settings) {
  if (initErr_) return pathsUnavailable<bc::DNSUpstreamTestResult>();
  // Without a call context this is an ordinary forwarded request.
  if (!call)
    return forward<bc::DNSUpstreamTestResult>(deadlines_.testDNSUpstreams, [&](const ContextPtr& ctx) {
      return client_.TestDNSUpstreams(ctx, policy, settings);
    });
  // The context descends from the page's call, not from `runCtx_`, so quitting has to be linked by
  // hand on the next line. The test ends at its deadline, with the call, or on quit.
  auto ctx = Context::withTimeout(call, deadlines_.testDNSUpstreams);
  auto quitting = runCtx_->onDone([ctx] { ctx->cancel(); });
  auto result = client_.TestDNSUpstreams(ctx, policy, settings);
  ctx->cancel();
  return result;
}

// Engine actions.

namespace {

// An engine action refused before anything reached the daemon.
bc::OperationResult refusal(std::string code, std::string message) {
  bc::OperationResult result;
  result.errorCode = std::move(code);
  result.message = std::move(message);
  return result;
}

}  // namespace

// Checks from cheap to costly: key, failed handoff, gate, block rules, trial, and only then the
// submission. Each refusal returns an operation result, so the page handles one type whichever
// step said no.
bc::OperationResult ControlService::RunEngineAction(const Policy& policy, const std::string& action,
                                                    const std::string& idempotencyKey) {
  if (initErr_) return pathsUnavailable<bc::OperationResult>();
  // Before the preflight, which already talks to the daemon.
  if (!bc::isValidIdempotencyKey(idempotencyKey))
    return refusal(bc::kIdempotencyKeyInvalid, bc::kIdempotencyKeyInvalidMessage);
  // A start after a failed handoff restarts the handoff instead of the network service, and the
  // user has to start again once it is done. Other actions, such as a stop, carry on.
  if (action == "start" && handoff_->backendHandoffFailed()) {
    startBackendHandoff();
    return refusal(errc::BackendHandoffRetryStarted, "后台服务交接失败，已重新开始交接；完成后再启动网络服务");
  }
  // Held until this method returns, so the checks, the trial and the submission count as one
  // action. A second action is refused, not queued.
  auto admission = gate_.beginLifecycleAction();
  if (!admission) return refusal(kActionInProgressCode, kActionInProgressMessage);
  // A lifecycle action holds the quit: its requests keep their own deadlines, so quitting never
  // leaves the network service half started or stopped.
  if (action == "start" || action == "reload") {
    // The quick check needs no query, so a start during a handoff is refused at once.
    if (auto block = linuxEngineActionBlock(kPlatform, action, kVersion, handoff_->running(), {}, {})) {
      return refusal(block.errorCode, block.message);
    }
    // Snapshot and status each get a full deadline, so a slow snapshot does not shorten the time
    // for the status.
    auto snapshotCtx = Context::withTimeout(Context::background(), deadlines_.status);
    serviceinstall::Snapshot snapshot = serviceSnapshot(snapshotCtx);
    snapshotCtx->cancel();
    auto statusCtx = Context::withTimeout(Context::background(), deadlines_.status);
    bc::ConnectionView view = client_.GetStatus(statusCtx, policy);
    statusCtx->cancel();
    // Asks again whether a handoff is running, since one may have begun while the two queries ran.
    if (auto block = linuxEngineActionBlock(kPlatform, action, kVersion, handoff_->running(), snapshot, view)) {
      return refusal(block.errorCode, block.message);
    }
  }
  // Only a start needs the trial; a reload goes straight to the submission. If the trial fails,
  // nothing is submitted and its error is carried over into the operation result.
  if (action == "start") {
    auto trialCtx = Context::withTimeout(Context::background(), deadlines_.prepareTrial);
    bc::TrialResult trial = client_.PrepareTrial(trialCtx, policy);
    trialCtx->cancel();
    if (!trial.ok) {
      bc::OperationResult result;
      result.errorCode = trial.errorCode;
      result.failedComponent = trial.failedComponent;
      result.message = formatPreflightFailure(trial);
      return result;
    }
  }
  auto ctx = Context::withTimeout(Context::background(), deadlines_.submitEngineAction);
  bc::OperationResult result = client_.SubmitEngineAction(ctx, policy, action, idempotencyKey);
  ctx->cancel();
  // The notifier hears of the submission here and of later states through GetEngineOperation.
  if (parts_.notifier) parts_.notifier->notifyEngineOperation(result);
  return result;
}

bc::OperationResult ControlService::GetEngineOperation(const Policy& policy, const std::string& operationId) {
  // Handled here instead of in `forward` so that the error still carries the operation's id and
  // the page can match it.
  if (initErr_) {
    auto result = pathsUnavailable<bc::OperationResult>();
    result.operationId = operationId;
    return result;
  }
  auto result = forward<bc::OperationResult>(
      deadlines_.status, [&](const ContextPtr& ctx) { return client_.GetEngineOperation(ctx, policy, operationId); });
  if (parts_.notifier) parts_.notifier->notifyEngineOperation(result);
  return result;
}

// Called directly, the trial neither takes the lifecycle gate nor outlives a quit, unlike the one
// inside RunEngineAction.
bc::TrialResult ControlService::PrepareTrial(const Policy& policy) {
  return forward<bc::TrialResult>(deadlines_.prepareTrial,
                                  [&](const ContextPtr& ctx) { return client_.PrepareTrial(ctx, policy); });
}

bc::TrialResult ControlService::EndTrial(const Policy& policy) {
  return forward<bc::TrialResult>(deadlines_.status,
                                  [&](const ContextPtr& ctx) { return client_.EndTrial(ctx, policy); });
}

// Local actions.

bool ControlService::IsDNSDriverWarningAcknowledged(const std::string& id) {
  // An empty id is never stored and never counts as acknowledged, so warnings without an id cannot
  // silence one another.
  if (id.empty()) return false;
  std::lock_guard lock(notificationMu_);
  return dnsDriverWarningAcknowledged_.contains(id);
}

void ControlService::AcknowledgeDNSDriverWarning(const std::string& id) {
  if (id.empty()) return;
  // The lock guards the set against a query from another thread; acknowledging the same id twice
  // changes nothing.
  std::lock_guard lock(notificationMu_);
  dnsDriverWarningAcknowledged_.insert(id);
}

uistartup::Result ControlService::GetUIStartupStatus() {
  // NewControlService supplies a manager, so the answer below serves only a service constructed
  // without one.
  if (parts_.uiStartup) return parts_.uiStartup->status(callContext(deadlines_.uiStartupStatus));
  uistartup::Result r;
  r.state = "repair_required";
  r.errorCode = "ui_startup_unavailable";
  r.message = "前端登录启动管理器不可用";
  return r;
}

uistartup::Result ControlService::SetUIStartup(bool enabled, bool startHidden, int64_t delaySeconds) {
  if (parts_.uiStartup)
    return parts_.uiStartup->set(callContext(deadlines_.setUIStartup), enabled, startHidden, delaySeconds);
  // Without a manager this takes the error answer above; the requested hidden flag and delay are
  // put back into it beside the error.
  uistartup::Result r = GetUIStartupStatus();
  r.startupHidden = startHidden;
  r.startupDelaySeconds = delaySeconds;
  return r;
}

DirectoryActionResult ControlService::OpenUserConfigDirectory() {
  auto [path, status] = userconfigdir::Open();
  DirectoryActionResult result;
  // Set before the result is checked, so a failed answer also carries the path returned by the
  // open call.
  result.path = path;
  if (!status) {
    result.errorCode = errc::UserConfigDirectoryOpenFailed;
    result.message = status.error().text();
    return result;
  }
  result.success = true;
  result.message = "已打开用户配置文件目录";
  return result;
}

}  // namespace nbr::frontend
