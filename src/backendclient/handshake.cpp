/*
 * Opens a control connection by asking the daemon for its health, capabilities and status in that
 * order, and merges the answers into one ConnectionView. Each step goes through getJSON, which
 * authenticates, checks status and media type, and decodes a size-limited body. The version check
 * comes right after health, so the later answers are read only from a daemon with a matching major
 * version. A failed step stops the sequence and comes back as a HandshakeFailure whose code is
 * derived from the error.
 */
#include "backendclient/handshake.h"

#include <fmt/format.h>

#include "backendclient/client.h"
#include "backendclient/request.h"
#include "common/error_codes.h"
#include "common/service_states.h"

namespace nbr::backendclient {

using common::fail;
using common::Json;

namespace {

struct healthResponse {
  std::string apiVersion;
  std::string daemonVersion;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("apiVersion", &healthResponse::apiVersion),
                     jsonField("daemonVersion", &healthResponse::daemonVersion));
  }
};
NBR_JSON_RECORD(healthResponse)

// Optional flags tell an absent or null key from false.
struct featureFlags {
  std::optional<bool> dnsRedirect;
  // A plain bool is enough here: with no flag sent, the default false already means not available.
  bool dnsUpstream = false;
  std::optional<bool> h2ExtendedConnect;
  std::optional<bool> connectionMonitor;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("dnsRedirect", &featureFlags::dnsRedirect),
                     jsonField("dnsUpstream", &featureFlags::dnsUpstream),
                     jsonField("h2ExtendedConnect", &featureFlags::h2ExtendedConnect),
                     jsonField("connectionMonitor", &featureFlags::connectionMonitor));
  }
};
NBR_JSON_RECORD(featureFlags)

struct capabilitiesResponse {
  std::string platform;
  std::string architecture;
  std::string launchMode;
  std::optional<std::vector<TransportView>> transports;
  featureFlags features;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("platform", &capabilitiesResponse::platform),
                     jsonField("architecture", &capabilitiesResponse::architecture),
                     jsonField("launchMode", &capabilitiesResponse::launchMode),
                     jsonField("transports", &capabilitiesResponse::transports),
                     jsonField("features", &capabilitiesResponse::features));
  }
};
NBR_JSON_RECORD(capabilitiesResponse)

struct statusResponse {
  std::string daemon;
  std::string engine;
  uint64_t generation = 0;
  std::optional<std::string> currentOperation;
  uint64_t configRevision = 0;
  bool reloadRequired = false;
  std::optional<bool> activeHosts;
  std::optional<std::string> activeDNSMode;
  std::optional<DNSCacheStatus> dnsCache;
  std::optional<std::string> activeProxyMode;
  std::string lastError;
  std::string failedComponent;
  std::optional<std::vector<ComponentStatus>> components;
  // Unset when the daemon reports no trial; handshake then fills in an inactive one.
  std::optional<TrialStatus> trial;
  static constexpr auto jsonFields() {
    using S = statusResponse;
    return fieldList(jsonField("daemon", &S::daemon), jsonField("engine", &S::engine),
                     jsonField("generation", &S::generation), jsonField("currentOperation", &S::currentOperation),
                     jsonField("configRevision", &S::configRevision), jsonField("reloadRequired", &S::reloadRequired),
                     jsonField("activeHosts", &S::activeHosts), jsonField("activeDNSMode", &S::activeDNSMode),
                     jsonField("dnsCache", &S::dnsCache), jsonField("activeProxyMode", &S::activeProxyMode),
                     jsonField("lastError", &S::lastError), jsonField("failedComponent", &S::failedComponent),
                     jsonField("components", &S::components), jsonField("trial", &S::trial));
  }
};
NBR_JSON_RECORD(statusResponse)

template <typename T>
common::Status getRecord(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& url,
                         const std::string& token, T& out) {
  // Decodes in two steps, JSON first and then the record, so a malformed body and a misfitting
  // record both end as an error of the same call.
  Json answer;
  TRY(getJSON(ctx, client, url, token, answer));
  return decodeAnswer(answer, out);
}

}  // namespace

// `target` is assigned only at the very end, so on failure the caller's value is unchanged.
common::Status getJSON(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& url,
                       const std::string& token, Json& target) {
  transports::Request request;
  request.url = url;
  setRequestHeaders(request, token);
  auto response = TRY(client.send(ctx, std::move(request)));
  // The payload, not the text, is what classifyError looks for; without it a refused token would
  // be reported as an unreachable daemon.
  if (response->status() == 401) return fail(common::Error::withPayload("控制凭据被拒绝", CredentialRejected{}));
  if (response->status() != 200) return fail(fmt::format("控制接口返回状态 {}", response->status()));
  if (!isJSONMediaType(*response)) return fail("控制接口返回类型无效");
  std::string partial;
  // On a failed read, `partial` receives what had arrived, so the body can still be tried.
  auto data = response->readUpTo(kHandshakeResponseLimit, &partial);
  // Only the first JSON value counts. If the read broke off after that value was complete, the
  // answer is still accepted.
  auto decoded = common::decodeFirstValue(data ? *data : partial, kHandshakeResponseLimit);
  // When nothing decodes, a read error takes precedence over the decode error, since the cut-off
  // body is then only a consequence of it.
  if (!decoded) return fail((data ? decoded.error() : data.error()).replaceText("控制接口响应无效"));
  target = std::move(*decoded);
  return {};
}

// The order matters only for the first match. Everything that is neither a refused token nor a
// timeout ends as unreachable: a 503, a wrong media type or invalid JSON included.
std::string classifyError(const common::Error& error) {
  if (error.find<CredentialRejected>()) return errc::AuthenticationFailed;
  if (common::isDeadlineExceeded(error)) return errc::ControlTimeout;
  return errc::ControlUnreachable;
}

// A returned view does not by itself mean a usable connection: an incompatible version also yields
// a view, with Compatible false, and not a HandshakeFailure. Callers must check that flag.
std::expected<ConnectionView, HandshakeFailure> handshake(const common::ContextPtr& ctx, transports::HttpClient& client,
                                                          const std::string& baseURL, const std::string& token) {
  auto failed = [](const common::Error& e) { return std::unexpected(HandshakeFailure{classifyError(e), e}); };

  healthResponse health;
  if (auto r = getRecord(ctx, client, baseURL + "/v1/health", token, health); !r) return failed(r.error());
  if (major(health.apiVersion) != "1") {
    // Starts from the offline view, so fields not set here keep their offline values; capabilities
    // and status are not requested.
    ConnectionView view = offlineBaseView();
    view.ServiceState = svcstate::RepairRequired;
    view.Compatible = false;
    view.APIVersion = health.apiVersion;
    view.DaemonVersion = health.daemonVersion;
    view.ErrorCode = errc::APIVersionIncompatible;
    view.Message = "控制服务版本不兼容，请修复或升级服务";
    return view;
  }
  capabilitiesResponse caps;
  if (auto r = getRecord(ctx, client, baseURL + "/v1/capabilities", token, caps); !r) return failed(r.error());
  statusResponse status;
  // The three answers come from separate requests, so the daemon's state may change between them.
  // Engine state, generation and configuration revision all come from this one answer and belong
  // together.
  if (auto r = getRecord(ctx, client, baseURL + "/v1/status", token, status); !r) return failed(r.error());

  ConnectionView view;
  view.ServiceState = "online";
  view.Connection = "online";
  view.Compatible = true;
  view.Message = "控制面已连接";
  view.APIVersion = health.apiVersion;
  view.DaemonVersion = health.daemonVersion;
  view.DaemonLaunchMode = caps.launchMode;
  view.Platform = caps.platform;
  view.Architecture = caps.architecture;
  // Copied as an optional, so a missing list stays distinct from an empty one.
  view.Transports = caps.transports;
  view.Engine = status.engine;
  view.Generation = status.generation;
  // The view holds a plain string, so no current operation shows as an empty ID.
  view.CurrentOperation = status.currentOperation.value_or("");
  view.ConfigRevision = status.configRevision;
  view.ReloadRequired = status.reloadRequired;
  view.ActiveHosts = status.activeHosts;
  view.ActiveDNSMode = status.activeDNSMode;
  view.DNSCache = status.dnsCache;
  view.ActiveProxyMode = status.activeProxyMode;
  view.LastError = status.lastError;
  view.FailedComponent = status.failedComponent;
  view.Components = status.components;
  // The view has a trial state either way, so its readers need not handle a missing one.
  if (status.trial) {
    view.Trial = *status.trial;
  } else {
    view.Trial.state = "inactive";
    view.Trial.message = "V15 服务通道未启用";
  }
  const bool windowsArm = caps.platform == "windows" && (caps.architecture == "arm" || caps.architecture == "arm64");
  // An explicit flag wins; otherwise the platform decides. With no flag, "windows" on "arm64"
  // gives false and "windows" on another architecture gives true, while a sent false stays false
  // on each platform.
  view.DNSRedirectAvailable = caps.features.dnsRedirect.value_or(!windowsArm);
  view.DNSUpstreamAvailable = caps.features.dnsUpstream;
  // For this and the next flag a missing value means not available, unlike DNS redirection above.
  view.H2ExtendedConnectAvailable = caps.features.h2ExtendedConnect.value_or(false);
  view.ConnectionMonitorAvailable = caps.features.connectionMonitor.value_or(false);
  return view;
}

}  // namespace nbr::backendclient
