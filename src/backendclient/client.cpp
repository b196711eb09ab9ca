/*
 * Turns a transport policy into an ordered list of attempts and works through them. GetStatus and
 * withControl share the same path: check the policy, load descriptor and token, build the
 * candidates, try each in turn. A bad policy is therefore reported before any credential is read.
 * GetStatus turns every failure into a view, while withControl returns an error and can stop
 * before the list ends.
 */
#include "backendclient/client.h"

#include <sys/stat.h>

#include <cerrno>

#include "backendclient/api_error.h"
#include "backendclient/handshake.h"
#include "common/error_codes.h"
#include "common/service_states.h"

namespace nbr::backendclient {

using common::fail;

Client::Client(Config config) : config_(std::move(config)) {
  // Timeout is zero in a Config that never set it, so that case lands here too; later code passes
  // the limit on unchecked.
  if (config_.Timeout <= Duration::zero()) config_.Timeout = kDefaultTimeout;
}

bool isValidPolicy(const std::string& policy) { return policy == "auto" || policy == "ipc" || policy == "tcp"; }

// Without a dot, find gives npos and substr keeps the whole string: "2.5.1" gives "2", "3" gives
// "3".
std::string major(const std::string& version) { return version.substr(0, version.find('.')); }

std::vector<candidate> buildCandidates(const std::string& policy, const credentials::Descriptor& descriptor,
                                       Duration timeout, transports::TrustedPeers peers) {
  std::vector<candidate> out;
  if ((policy == "auto" || policy == "ipc") && descriptor.ipc) {
    if (auto t = transports::IPC(descriptor.ipc->kind, descriptor.ipc->address, timeout, peers))
      out.push_back({descriptor.ipc->kind, false, std::move(*t)});
  }
  // TCP comes second, so "auto" tries it only after IPC. The fallback flag follows the policy
  // alone: it is true under "auto" even when no IPC candidate was built, and false under "tcp".
  if ((policy == "auto" || policy == "tcp") && descriptor.tcp) {
    if (auto t = transports::TCP(descriptor.tcp->address, timeout, peers))
      out.push_back({"tcp", policy == "auto", std::move(*t)});
  }
  return out;
}

namespace {

// errno of a metadata query that follows links; 0 when the path exists.
int existence(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

ConnectionView withState(ConnectionView view, std::string state, std::string code, std::string message) {
  view.ServiceState = std::move(state);
  view.ErrorCode = std::move(code);
  view.Message = std::move(message);
  return view;
}

ConnectionView compatibleOffline() {
  ConnectionView view = offlineBaseView();
  view.Compatible = true;
  return view;
}

}  // namespace

ConnectionView credentialFailure(const common::Error& error, const Config& config) {
  ConnectionView base = compatibleOffline();
  if (!common::isNotExist(error))
    return withState(base, svcstate::RepairRequired, errc::CredentialInvalid, "控制凭据或连接描述需要修复");
  // Which file is absent decides the view: only the descriptor gone means installed but offline,
  // both gone means not installed. Anything else falls through to repair, such as a token that is
  // missing beside a present descriptor, or a token query failing with EACCES.
  const bool descriptorMissing = existence(config.DescriptorPath) == ENOENT;
  const int token = existence(config.CredentialPath);
  if (descriptorMissing && token == 0)
    return withState(base, svcstate::InstalledOffline, errc::DescriptorUnavailable,
                     "控制凭据已存在，但当前没有后端进程在线");
  if (descriptorMissing && token == ENOENT)
    return withState(base, svcstate::NotInstalled, errc::ServiceNotInstalled, "尚未发现控制服务");
  return withState(base, svcstate::RepairRequired, errc::CredentialMissing, "控制服务凭据不完整，需要修复");
}

ConnectionView Client::GetStatus(const common::ContextPtr& ctx, const std::string& policy) const {
  if (!isValidPolicy(policy))
    return withState(compatibleOffline(), svcstate::RepairRequired, errc::InvalidTransportPolicy, "控制通道策略无效");
  auto loaded = credentials::Loader{config_.DescriptorPath, config_.CredentialPath}.Load();
  if (!loaded) return credentialFailure(loaded.error(), config_);

  std::vector<candidate> candidates = buildCandidates(policy, loaded->descriptor, config_.Timeout, config_.Peers);
  if (candidates.empty())
    return withState(compatibleOffline(), svcstate::InstalledOffline, errc::TransportUnavailable, "所选控制通道不可用");

  std::string lastCode;
  for (candidate& c : candidates) {
    auto view = handshake(ctx, *c.transport.client, c.transport.baseURL, loaded->token);
    // Runs before the result is examined, so success and failure both release the connections.
    c.transport.client->closeIdleConnections();
    if (view) {
      view->Transport = c.kind;
      view->Fallback = c.fallback;
      return std::move(*view);
    }
    // Each failure overwrites the one before: when IPC and then TCP fail, the view carries the TCP
    // code.
    lastCode = view.error().code;
  }
  return withState(compatibleOffline(), svcstate::InstalledOffline, lastCode, "无法连接后端进程");
}

common::Status Client::withControl(const common::ContextPtr& ctx, const std::string& policy,
                                   const RequestFunction& request) const {
  if (!isValidPolicy(policy)) return fail(localAPIError(errc::InvalidTransportPolicy, "控制通道策略无效"));
  auto loaded = credentials::Loader{config_.DescriptorPath, config_.CredentialPath}.Load();
  if (!loaded) {
    // Borrows the status view's diagnosis, so a request and GetStatus give the same code and text
    // for the same load failure.
    ConnectionView view = credentialFailure(loaded.error(), config_);
    return fail(localAPIError(view.ErrorCode, view.Message));
  }
  std::vector<candidate> candidates = buildCandidates(policy, loaded->descriptor, config_.Timeout, config_.Peers);
  if (candidates.empty()) return fail(localAPIError(errc::TransportUnavailable, "所选控制通道不可用"));

  common::Error last;
  for (candidate& c : candidates) {
    // May run once per candidate, so a callback must not use up what it captures.
    auto done = request(*c.transport.client, c.transport.baseURL, loaded->token);
    c.transport.client->closeIdleConnections();
    if (done) return {};
    // The daemon answered, or the caller gave up: the next transport would not help.
    if (done.error().find<APIError>() || ctx->done()) return done;
    last = done.error();
  }
  return fail(last);
}

}  // namespace nbr::backendclient
