#pragma once

// The one service the page talks to. Most methods forward to the control client under a fixed
// deadline and return the client's result record unchanged; GetStatus merges in what the program
// knows itself; engine actions pass a lifecycle gate and the checks that keep a start from
// racing a service change or a handoff. No method throws: every failure is a result record.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backendclient/client.h"
#include "common/version.h"
#include "frontend/bound_service.h"
#include "frontend/control/backend_handoff_state.h"
#include "frontend/control/lifecycle_gate.h"
#include "frontend/control/results.h"
#include "frontend/control/seams.h"
#include "frontend/streams/connection_stream_bridge.h"
#include "frontend/streams/log_stream_bridge.h"
#include "frontend/window_lifecycle.h"
#include "serviceinstall/manager/manager.h"

namespace nbr::frontend {

using namespace std::chrono_literals;

// The deadline each daemon call gets, counted from the call.
struct ControlDeadlines {
  std::chrono::milliseconds status = 6s;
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
};

// The parts of the program the service consults; any may be absent.
struct ControlServiceParts {
  // The background service's installation (its platform adapter is the seam tests replace).
  std::shared_ptr<serviceinstall::Manager> serviceManager;
  std::shared_ptr<TransientDaemonStatus> transient;
  std::shared_ptr<EngineNotifier> notifier;
  std::shared_ptr<ConfigObserver> configObserver;
  std::shared_ptr<HandoffStarter> handoff;
};

class ControlService : public BoundService {
 public:
  static constexpr const char* kVersion = kProductVersion.data();
  static constexpr const char* kPlatform = "linux";

  // The client's configuration comes from the default paths; when they cannot be found the
  // service still runs and every daemon method answers "platform_paths_unavailable". A part
  // left empty gets the platform's own: the service manager over this system's adapter.
  static std::shared_ptr<ControlService> NewControlService(ControlServiceParts parts = {});
  ControlService(common::Result<backendclient::Config> config, ControlServiceParts parts,
                 ControlDeadlines deadlines = {});
  ~ControlService() override;

  std::string serviceName() const override { return "ControlService"; }
  common::Status serviceStartup(const common::ContextPtr& ctx) override;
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

  serviceinstall::TerminalCommandResult GetServiceTerminalCommand(const std::string& action,
                                                                  const serviceinstall::InstallOptions& options);

  bool initErr() const { return initErr_; }
  BackendHandoffState& handoffState() { return handoff_; }
  LifecycleGate& lifecycleGate() { return gate_; }
  const backendclient::Client& client() const { return client_; }

 private:
  serviceinstall::Snapshot serviceSnapshot(const common::ContextPtr& ctx);
  void emit(const std::string& event, const common::Json& payload);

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
  BackendHandoffState handoff_;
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

  std::mutex notificationMu_;
  std::set<std::string> dnsDriverWarningAcknowledged_;
};

}  // namespace nbr::frontend
