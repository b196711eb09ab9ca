#pragma once

// The one service the page talks to. Most methods forward to the control client under a fixed
// deadline and return the client's result record unchanged; GetStatus merges in what the program
// knows itself; engine actions pass a lifecycle gate and the checks that keep a start from
// racing a service change or a handoff. No method throws: every failure is a result record.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backendclient/client.h"
#include "common/version.h"
#include "frontend/bound_service.h"
#include "frontend/control/backend_handoff.h"
#include "frontend/control/backend_owner.h"
#include "frontend/control/lifecycle_gate.h"
#include "frontend/control/results.h"
#include "frontend/control/seams.h"
#include "frontend/control/update_bridge.h"
#include "frontend/streams/connection_stream_bridge.h"
#include "frontend/streams/log_stream_bridge.h"
#include "frontend/window_lifecycle.h"
#include "serviceinstall/manager/manager.h"
#include "uistartup/ui_startup.h"

namespace nbr::frontend {

using namespace std::chrono_literals;

// The deadline each daemon call gets, counted from the call.
struct ControlDeadlines {
  std::chrono::milliseconds status = 6s;
  std::chrono::milliseconds exportDiagnostics = 15s;
  std::chrono::milliseconds resetConfig = 140s;
  std::chrono::milliseconds cdnBenchmark = 190s;
  std::chrono::milliseconds certificateAction = 30s;
  std::chrono::milliseconds reloadRules = 10s;
  std::chrono::milliseconds updateRuleCatalog = 40s;
  std::chrono::milliseconds activateRuleCatalog = 130s;
  std::chrono::milliseconds importUserFile = 8s;
  std::chrono::milliseconds testDNSUpstreams = 65s;
  std::chrono::milliseconds prepareTrial = 190s;
  std::chrono::milliseconds submitEngineAction = 130s;
  std::chrono::milliseconds approvalSettings = 5s;
  std::chrono::milliseconds startupDelay = 15s;
  std::chrono::milliseconds uiStartupStatus = 8s;
  std::chrono::milliseconds setUIStartup = 15s;
  std::chrono::milliseconds resetStop = 20s;
  std::chrono::milliseconds shutdownStop = 120s;
  std::chrono::milliseconds handoffTakeover = HandoffTakeoverLimit;
  // Stop and quit answers the page first, then quits this much later.
  std::chrono::milliseconds quitDelay = 150ms;
  BackendTimings backend;
};

// Every deadline and wait multiplied by `factor` (end-to-end tests run the program's slow paths
// in a fraction of their real time).
ControlDeadlines scaled(ControlDeadlines d, double factor);

// The parts of the program the service consults; any may be absent.
struct ControlServiceParts {
  // The background service's installation (its platform adapter is the seam tests replace).
  std::shared_ptr<serviceinstall::Manager> serviceManager;
  std::shared_ptr<TransientDaemon> transient;
  std::shared_ptr<EngineNotifier> notifier;
  std::shared_ptr<ConfigObserver> configObserver;
  // The login start-up entry; absent: its methods answer "ui_startup_unavailable".
  std::shared_ptr<uistartup::Manager> uiStartup;
  // Where the backend handoff keeps its record; empty: not kept (no cache folder).
  std::string handoffRecordPath;
  // Whether start-up brings the backend to the program's version (off: the backend is only
  // watched, as when another tool manages it).
  bool reconcileAtStartup = true;
  // The application updater; empty: the program's own.
  std::function<common::Result<std::shared_ptr<appupdate::Manager>>()> newUpdater;
  // The first start of an updated version (an empty health marker: none).
  appupdate::Resume updateResume;
  // The running program, for the resume check (empty: the real one).
  std::string executable;
};

class ControlService : public BoundService {
 public:
  static constexpr const char* kVersion = kProductVersion.data();
  static constexpr const char* kPlatform = "linux";

  // The client's configuration comes from the default paths; when they cannot be found the
  // service still runs and every daemon method answers "platform_paths_unavailable". A part
  // left empty gets the platform's own: the service manager over this system's adapter, the
  // session-only daemon started through pkexec and the handoff record in the user's cache folder.
  static std::shared_ptr<ControlService> NewControlService(ControlServiceParts parts = {},
                                                           ControlDeadlines deadlines = {});
  ControlService(common::Result<backendclient::Config> config, ControlServiceParts parts,
                 ControlDeadlines deadlines = {});
  ~ControlService() override;

  std::string serviceName() const override { return "ControlService"; }
  // Starts the log bridge and the backend handoff in the background.
  common::Status serviceStartup(const common::ContextPtr& ctx) override;
  // Waits for a running lifecycle action (and refuses new ones), stops the streams and the
  // handoff, and shuts down a session-only daemon whose network service is stopped.
  void serviceShutdown() override;
  void bindMethods(shell::Bindings& bindings) override;
  void installShellHooks(const ShellHooks& hooks) override;
  WindowLifecycle* windowLifecycle() override { return &window_; }

  using Policy = std::string;
  backendclient::ConnectionView GetStatus(const Policy& policy);

  backendclient::ConfigResult GetConfig(const Policy& policy);
  backendclient::ConfigResult SaveConfig(const Policy& policy, uint64_t revision, const backendclient::Settings& s);
  backendclient::ConfigResult ResetConfig(const Policy& policy);
  backendclient::CDNBenchmarkResult BenchmarkCDN(const Policy& policy, uint64_t revision,
                                                 const backendclient::Settings& s);
  backendclient::CDNBenchmarkResult BenchmarkCDNProvider(const Policy& policy, uint64_t revision,
                                                         const backendclient::Settings& s, const std::string& provider);
  backendclient::CDNBenchmarkProgressResult GetCDNBenchmarkProgress(const Policy& policy);

  backendclient::CertificateResult GetCertificateStatus(const Policy& policy);
  backendclient::CertificateResult InstallCertificate(const Policy& policy);
  backendclient::CertificateResult RemoveCertificate(const Policy& policy);
  backendclient::CertificateResult ResetCertificate(const Policy& policy);

  backendclient::RulesResult GetRules(const Policy& policy);
  backendclient::RulesResult ReloadRules(const Policy& policy);
  backendclient::RulesResult SaveRules(const Policy& policy, uint64_t revision, const std::vector<std::string>& enabled,
                                       const std::vector<std::string>& quicEnabled);
  backendclient::RuleUpdateResult UpdateRuleCatalog(const Policy& policy);
  backendclient::RuleActivationResult ActivateRuleCatalog(const Policy& policy, uint64_t revision,
                                                          const std::string& sha256);
  backendclient::RuleActivationResult RollbackRuleCatalog(const Policy& policy, uint64_t revision,
                                                          const std::string& sha256);
  backendclient::RuleLifecycleResult GetRuleUpdateStatus(const Policy& policy);
  backendclient::RuleLifecycleResult DiscardRuleCandidate(const Policy& policy);

  backendclient::UserFilePreviewResult PreviewUserFile(const Policy& policy, const std::string& slot,
                                                       const std::string& sourceName, const std::string& content);
  backendclient::UserFileContentResult GetUserFileContent(const Policy& policy, const std::string& slot);
  backendclient::UserFileImportResult ImportUserFile(const Policy& policy, const std::string& slot,
                                                     const std::string& sourceName, const std::string& content,
                                                     const std::string& expectedTargetSHA256);

  // `call` is the page's own call: cancelling it ends the test early.
  backendclient::DNSUpstreamTestResult TestDNSUpstreams(const common::ContextPtr& call, const Policy& policy,
                                                        const backendclient::DNSUpstreamSettings& settings);

  backendclient::OperationResult RunEngineAction(const Policy& policy, const std::string& action,
                                                 const std::string& idempotencyKey);
  backendclient::OperationResult GetEngineOperation(const Policy& policy, const std::string& operationId);
  backendclient::TrialResult PrepareTrial(const Policy& policy);
  backendclient::TrialResult EndTrial(const Policy& policy);

  // Live feeds (the bridges keep their own state and threads).
  LogStreamBridge& logs() { return *logs_; }
  ConnectionStreamBridge& connections() { return *connections_; }

  bool IsDNSDriverWarningAcknowledged(const std::string& id);
  void AcknowledgeDNSDriverWarning(const std::string& id);

  DirectoryActionResult OpenUserConfigDirectory();
  DirectoryActionResult OpenAboutLink(const std::string& key);
  backendclient::CertificateExportResult ExportRootCertificate(const Policy& policy);
  backendclient::DiagnosticsBundle ExportDiagnostics(const Policy& policy);
  uistartup::Result GetUIStartupStatus();
  uistartup::Result SetUIStartup(bool enabled, bool startHidden, int64_t delaySeconds);

  UpdateBridge& updates() { return *updates_; }

  // Service maintenance: each state-changing action is a lifecycle action that first takes over
  // from a running handoff.
  serviceinstall::ActionResult InstallService(const serviceinstall::InstallOptions& options);
  serviceinstall::ActionResult UninstallService();
  serviceinstall::ActionResult ResetServiceInstallation();
  serviceinstall::ActionResult RestartService();
  DirectoryActionResult StopServiceAndQuit();
  serviceinstall::ActionResult OpenServiceApprovalSettings();
  serviceinstall::StartupDelayResult SetServiceStartupDelay(int64_t seconds);
  serviceinstall::TerminalCommandResult GetServiceTerminalCommand(const std::string& action,
                                                                  const serviceinstall::InstallOptions& options);

  // The program is told to quit: no lifecycle action starts any more. True when one still runs
  // (it may not be cut short): `ended` then runs when it has ended.
  bool quitAfterLifecycleAction(std::function<void()> ended) { return gate_.closeWhenIdle(std::move(ended)); }

  // Starts the backend handoff unless one runs.
  bool startBackendHandoff();
  // The first start after an update: the new backend in place, the network service as it was,
  // then the health marker.
  common::Status resumeAfterUpdate(const common::ContextPtr& ctx);

  bool initErr() const { return initErr_; }
  BackendHandoff& handoff() { return *handoff_; }
  // The outcome of the first start after an update (invalid when this start is no such start).
  std::shared_future<common::Status> resumeOutcome() const { return resumeResult_; }
  BackendOwner& owner() { return *owner_; }
  LifecycleGate& lifecycleGate() { return gate_; }
  const backendclient::Client& client() const { return client_; }

 private:
  serviceinstall::Snapshot serviceSnapshot(const common::ContextPtr& ctx);
  serviceinstall::Manager& serviceManager();
  template <typename R, typename Refuse, typename Action>
  R serviceAction(Refuse refuse, Action action);
  void emit(const std::string& event, const common::Json& payload);
  void emitText(const std::string& event, std::string payloadJson);
  // Whether emit reaches a page now.
  bool pageOpen();

  // A call's own deadline under the run context, so quitting ends the call.
  common::ContextPtr callContext(std::chrono::milliseconds deadline) const;
  // Runs a daemon call under its deadline, or answers "platform_paths_unavailable".
  template <typename R, typename F>
  R forward(std::chrono::milliseconds deadline, F&& call);
  // The same for the settings document, whose results the config observer also learns.
  template <typename F>
  backendclient::ConfigResult forwardConfig(std::chrono::milliseconds deadline, F&& call);

  backendclient::Client client_;
  bool initErr_ = false;
  ControlServiceParts parts_;
  ControlDeadlines deadlines_;
  WindowLifecycle window_;
  LifecycleGate gate_;

  std::mutex hooksMu_;
  ShellHooks hooks_;

  // Ends when the program quits (the shell's run context) or at shutdown, whichever is first.
  // Every call but a lifecycle action runs under it: only a lifecycle action may hold the quit.
  const common::ContextPtr runCtx_ = common::Context::withCancel(common::Context::background());
  common::Context::Registration runLink_;

  // Declared after the hooks they emit through, so they stop first.
  std::unique_ptr<LogStreamBridge> logs_;
  std::unique_ptr<ConnectionStreamBridge> connections_;
  std::unique_ptr<BackendHandoff> handoff_;
  // The service actions' (they hold the quit) and the handoff's (it ends when the program quits).
  std::unique_ptr<BackendOwner> owner_;
  std::unique_ptr<BackendOwner> handoffOwner_;
  std::unique_ptr<UpdateBridge> updates_;

  // Stops the streams and the handoff; once.
  void stopBackgroundWork();
  std::once_flag stopOnce_;
  std::once_flag shutdownOnce_;
  std::thread resumeThread_;  // the first start after an update
  std::shared_future<common::Status> resumeResult_;
  std::mutex quitMu_;
  std::thread quitTimer_;  // stop and quit's delayed quit

  std::mutex notificationMu_;
  std::set<std::string> dnsDriverWarningAcknowledged_;

  // The control connection as the last status saw it (state, daemon version, launch mode).
  std::mutex connectionMu_;
  std::string lastConnection_;
};

}  // namespace nbr::frontend
