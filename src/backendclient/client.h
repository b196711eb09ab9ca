#pragma once

// The control client: finds the daemon through its descriptor, authenticates with the token and
// talks to it over the Unix socket or, as a fallback, loopback TCP. It caches nothing: every call
// reads the descriptor and the token again and builds fresh transports, so one Client may be
// shared by any number of threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backendclient/config.h"
#include "backendclient/operation_records.h"
#include "backendclient/rule_records.h"
#include "backendclient/settings.h"
#include "backendclient/status_records.h"
#include "backendclient/stream_records.h"
#include "common/context.h"
#include "common/error.h"
#include "common/error_codes.h"
#include "credentials/loader.h"
#include "transports/transports.h"

namespace nbr::backendclient {

// One request on one transport candidate: (HTTP client, base URL, token).
using RequestFunction =
    std::function<common::Status(transports::HttpClient& client, const std::string& baseURL, const std::string& token)>;

using Ctx = common::ContextPtr;

// The caller's idempotency key goes into a request header as it is: no control characters
// (CR and LF would end the header early) and at most kMaxIdempotencyKeyBytes bytes. Empty is fine.
inline constexpr size_t kMaxIdempotencyKeyBytes = 256;
inline constexpr const char* kIdempotencyKeyInvalid = errc::IdempotencyKeyInvalid;
inline constexpr const char* kIdempotencyKeyInvalidMessage = "操作幂等键无效：含控制字符或超过 256 字节";
bool isValidIdempotencyKey(std::string_view key);

class Client {
 public:
  explicit Client(Config config);

  const Config& config() const { return config_; }

  // Never fails: every failure is a view.
  ConnectionView GetStatus(const common::ContextPtr& ctx, const std::string& policy) const;

  // Runs `request` on each transport candidate in turn until the daemon answers.
  common::Status withControl(const common::ContextPtr& ctx, const std::string& policy,
                             const RequestFunction& request) const;

  // Every operation below takes the caller's context and transport policy first and reports a
  // failure in its result (errorCode and message), never as an exception.

  // Settings document and CDN benchmarks.
  ConfigResult GetConfig(const Ctx& ctx, const std::string& policy) const;
  ConfigResult UpdateConfig(const Ctx& ctx, const std::string& policy, uint64_t revision,
                            const Settings& settings) const;
  ConfigResult ResetConfig(const Ctx& ctx, const std::string& policy) const;
  CDNBenchmarkResult BenchmarkCDN(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                  const Settings& settings) const;
  CDNBenchmarkResult BenchmarkCDNProvider(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                          const Settings& settings, const std::string& provider) const;
  CDNBenchmarkProgressResult GetCDNBenchmarkProgress(const Ctx& ctx, const std::string& policy) const;

  // Root certificate.
  CertificateResult GetCertificateStatus(const Ctx& ctx, const std::string& policy) const;
  CertificateResult CertificateAction(const Ctx& ctx, const std::string& policy, const std::string& action) const;
  CertificateExportResult ExportRootCertificate(const Ctx& ctx, const std::string& policy) const;

  // Engine actions, operations and trials. A key that isValidIdempotencyKey refuses is answered
  // with kIdempotencyKeyInvalid before anything is sent.
  OperationResult SubmitEngineAction(const Ctx& ctx, const std::string& policy, const std::string& action,
                                     const std::string& idempotencyKey) const;
  OperationResult GetEngineOperation(const Ctx& ctx, const std::string& policy, const std::string& operationID) const;
  TrialResult PrepareTrial(const Ctx& ctx, const std::string& policy) const;
  TrialResult EndTrial(const Ctx& ctx, const std::string& policy) const;
  common::Status ShutdownDaemon(const Ctx& ctx, const std::string& policy) const;

  // DNS servers, diagnostics, forced disconnection, support page.
  DNSUpstreamTestResult TestDNSUpstreams(const Ctx& ctx, const std::string& policy,
                                         const DNSUpstreamSettings& settings) const;
  DiagnosticsBundle ExportDiagnostics(const Ctx& ctx, const std::string& policy) const;
  ConnectionDisconnectResult DisconnectConnection(const Ctx& ctx, const std::string& policy, const std::string& epoch,
                                                  const std::string& connectionID) const;
  ConnectionDisconnectAllResult DisconnectAllConnections(const Ctx& ctx, const std::string& policy,
                                                         const std::string& epoch) const;
  common::Result<SupportPage> PendingSupportPage(const Ctx& ctx) const;
  common::Status CompleteSupportPage(const Ctx& ctx, uint64_t id) const;

  // Log and connection feeds. A stream calls the handler for every event in order, beginning
  // with a made-up "connected" event; an error from the handler ends the stream with it. Each
  // event is the handler's to keep: it may move from it.
  common::Result<ConnectionSnapshot> GetConnectionSnapshot(const Ctx& ctx, const std::string& policy) const;
  common::Result<LogSnapshot> GetLogSnapshot(const Ctx& ctx, const std::string& policy, uint64_t after,
                                             uint64_t limit) const;
  //
  // `gather`, when given, says how long to let bytes gather after a read that emptied the
  // connection, asked anew each time: a reader whose events nobody waits for then wakes a few
  // times a second rather than at every write of the daemon.
  using ReadGather = std::function<std::chrono::milliseconds()>;
  common::Status StreamLogs(const Ctx& ctx, const std::string& policy, uint64_t after,
                            const std::function<common::Status(LogStreamEvent&)>& handler,
                            const ReadGather& gather = {}) const;
  common::Status StreamConnections(const Ctx& ctx, const std::string& policy, uint64_t after,
                                   const std::function<common::Status(ConnectionStreamEvent&)>& handler,
                                   const ReadGather& gather = {}) const;

  // Rule catalog.
  RulesResult GetRules(const Ctx& ctx, const std::string& policy) const;
  RulesResult ReloadRules(const Ctx& ctx, const std::string& policy) const;
  RulesResult UpdateRules(const Ctx& ctx, const std::string& policy, uint64_t revision,
                          const std::vector<std::string>& enabled, const std::vector<std::string>& quicEnabled) const;
  RuleUpdateResult UpdateRuleCatalog(const Ctx& ctx, const std::string& policy) const;
  RuleActivationResult ActivateRuleCatalog(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                           const std::string& sha256) const;
  RuleActivationResult RollbackRuleCatalog(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                           const std::string& sha256) const;
  RuleLifecycleResult GetRuleUpdateStatus(const Ctx& ctx, const std::string& policy) const;
  RuleLifecycleResult DiscardRuleCandidate(const Ctx& ctx, const std::string& policy) const;

  // User-editable files: slots "pac_user", "dns_hosts" and "dns_blacklist".
  UserFilePreviewResult PreviewUserFile(const Ctx& ctx, const std::string& policy, const std::string& slot,
                                        const std::string& sourceName, const std::string& content) const;
  UserFileContentResult GetUserFileContent(const Ctx& ctx, const std::string& policy, const std::string& slot) const;
  UserFileImportResult ImportUserFile(const Ctx& ctx, const std::string& policy, const std::string& slot,
                                      const std::string& sourceName, const std::string& content,
                                      const std::string& expectedTargetSHA256) const;

 private:
  Config config_;
};

bool isValidPolicy(const std::string& policy);

// One transport attempt, in the order IPC, TCP.
struct candidate {
  std::string kind;
  bool fallback = false;
  transports::Transport transport;
};

// Transports that cannot be built are skipped.
std::vector<candidate> buildCandidates(const std::string& policy, const credentials::Descriptor& descriptor,
                                       Duration timeout,
                                       transports::TrustedPeers peers = transports::TrustedPeers::RootOrUser);

// The view for a failed descriptor or token load.
ConnectionView credentialFailure(const common::Error& error, const Config& config);

// The part of the API version before the first ".".
std::string major(const std::string& version);

}  // namespace nbr::backendclient
