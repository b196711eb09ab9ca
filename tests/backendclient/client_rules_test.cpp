/*
 * The client's decision rules are tested here without a running service: which connections a
 * policy allows, how failures turn into states, codes and messages, and which keys the JSON view
 * contains. The functions are called directly with hand-built descriptors, errors and views. Only
 * the credential table creates files, because there the presence of a file decides the result.
 */
#include <gtest/gtest.h>

#include "backendclient/api_error.h"
#include "backendclient/client.h"
#include "temp_dir.h"

namespace nbr::backendclient {
namespace {

using nbr::testing::TempDir;
using std::chrono::seconds;

// An empty address leaves the TCP endpoint unset rather than present but blank, so passing false
// and "" gives a descriptor with no endpoint.
credentials::Descriptor descriptor(bool ipc, std::string tcpAddress) {
  credentials::Descriptor d;
  d.schemaVersion = 1;
  d.apiVersion = "1.0";
  if (ipc) d.ipc = credentials::Endpoint{"unix", "/run/nbr/1000/control.sock"};
  if (!tcpAddress.empty()) d.tcp = credentials::Endpoint{"tcp", tcpAddress};
  return d;
}

// Joins the candidates in their given order, so a string comparison also checks which is tried
// first. No candidates give an empty string.
std::string describe(const std::vector<candidate>& cs) {
  std::string out;
  for (const candidate& c : cs) out += c.kind + (c.fallback ? "+fallback " : " ") + c.transport.baseURL + ";";
  return out;
}

TEST(ClientRulesTest, PoliciesAndCandidatesTable) {
  struct Case {
    std::string policy;
    bool ipc;
    std::string tcp;
    std::string want;
  };
  const Case cases[] = {
      {"auto", true, "127.0.0.1:4000", "unix http://nbr-control;tcp+fallback http://127.0.0.1:4000;"},
      {"ipc", true, "127.0.0.1:4000", "unix http://nbr-control;"},
      {"tcp", true, "127.0.0.1:4000", "tcp http://127.0.0.1:4000;"},
      {"auto", false, "127.0.0.1:4000", "tcp+fallback http://127.0.0.1:4000;"},
      {"ipc", false, "127.0.0.1:4000", ""},
      {"auto", false, "localhost:4000", ""},
      {"auto", false, "[::1]:4000", ""},
      {"auto", false, "[::ffff:127.0.0.1]:4000", ""},
      {"auto", false, "127.0.0.2:4000", ""},
      {"auto", false, "127.0.0.1", ""},
      {"auto", false, "127.0.0.1:http", ""},
      {"IPC", true, "127.0.0.1:4000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.tcp);
    EXPECT_EQ(describe(buildCandidates(c.policy, descriptor(c.ipc, c.tcp), seconds(2))), c.want);
  }
  // No TCP address is given, so the empty result comes from the endpoint kind alone.
  credentials::Descriptor wrongKind = descriptor(true, "");
  wrongKind.ipc->kind = "pipe";
  EXPECT_EQ(describe(buildCandidates("auto", wrongKind, seconds(2))), "");
  for (const char* p : {"auto", "ipc", "tcp"}) EXPECT_TRUE(isValidPolicy(p));
  for (const char* p : {"", "IPC", "Auto", "unix"}) EXPECT_FALSE(isValidPolicy(p));
}

TEST(ClientRulesTest, InvalidPolicyReadsNothing) {
  // Paths that would fail loudly if read: the policy check comes first.
  Client client(Config{"/nonexistent/control.json", "/nonexistent/control.token", {}});
  for (const char* policy : {"", "IPC"}) {
    ConnectionView view = client.GetStatus(common::Context::background(), policy);
    EXPECT_EQ(view.ServiceState, "repair_required");
    EXPECT_EQ(view.ErrorCode, "invalid_transport_policy");
    EXPECT_EQ(view.Message, "控制通道策略无效");
    EXPECT_TRUE(view.Compatible);
    // The callback is null because an invalid policy has to be refused before anything is called.
    auto err = client.withControl(common::Context::background(), policy, nullptr);
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(errorView(err.error()), Pair("invalid_transport_policy", "控制通道策略无效"));
  }
  // The configuration left its timeout empty, and the client has put the default in its place.
  EXPECT_EQ(client.config().Timeout, kDefaultTimeout);
}

TEST(ClientRulesTest, CredentialFailureTable) {
  struct Case {
    const char* name;
    // The first two say which files exist on disk; the third says whether the load error stems
    // from a missing file.
    bool descriptor, token, notExistError;
    const char* state;
    const char* code;
  };
  // In the first row both files exist but the error is of another kind, so the credentials count
  // as invalid. When the error says "not found", the files present decide: a token alone means
  // installed but offline, neither means not installed. If both are there after all, as when one
  // appears after the failed load, the result is the same as for a descriptor alone.
  const Case cases[] = {
      {"other load error", true, true, false, "repair_required", "credential_invalid"},
      {"token only", false, true, true, "installed_offline", "descriptor_unavailable"},
      {"neither", false, false, true, "not_installed", "service_not_installed"},
      {"descriptor only", true, false, true, "repair_required", "credential_missing"},
      {"both exist yet missing", true, true, true, "repair_required", "credential_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so files from an earlier row cannot affect the next.
    TempDir dir;
    Config config{dir / "control.json", dir / "control.token", {}};
    if (c.descriptor) dir.write("control.json", "{}");
    if (c.token) dir.write("control.token", "x");
    // The ENOENT is wrapped once, so it has to be recognised beneath added context.
    common::Error error = c.notExistError ? common::Error::fromErrno(ENOENT, "lstat").wrap("load")
                                          : common::Error::make("控制凭据格式无效");
    ConnectionView view = credentialFailure(error, config);
    EXPECT_EQ(view.ServiceState, c.state);
    EXPECT_EQ(view.ErrorCode, c.code);
    EXPECT_EQ(view.Connection, "offline");
    EXPECT_EQ(view.Engine, "unknown");
    EXPECT_TRUE(view.Compatible);
  }
}

TEST(ClientRulesTest, ErrorViewTable) {
  APIError conflict;
  conflict.Status = 409;
  APIError coded;
  coded.Status = 400;
  coded.Code = "config_invalid";
  coded.Message = "配置无效";
  using Pair = std::pair<std::string, std::string>;
  // Without a code or message, an API error falls back to its HTTP status. With them, the
  // wrapper's context is dropped and the service's own text is shown. A timeout is also recognised
  // under a wrapper, and a plain local error ends up with the same code as a refused connection.
  const std::pair<common::Error, Pair> cases[] = {
      {conflict.toError(), {"", "控制接口返回状态 409"}},
      {coded.toError().wrap("保存设置"), {"config_invalid", "配置无效"}},
      {common::Error::deadlineExceeded().wrap("request"), {"control_timeout", "控制服务响应超时"}},
      {common::Error::canceled(), {"canceled", "请求已取消"}},
      {common::Error::fromErrno(ECONNREFUSED, "dial"), {"control_unreachable", "无法连接后端进程"}},
      {common::Error::make("控制接口返回类型无效"), {"control_unreachable", "无法连接后端进程"}},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(errorView(error), want) << error.text();
}

TEST(ClientRulesTest, APIMajorVersion) {
  for (const char* v : {"1", "1.0", "1.7.3"}) EXPECT_EQ(major(v), "1") << v;
  // "10" guards against comparing just the first character; "" and ".1" have nothing before the
  // dot.
  for (const char* v : {"2.0", "10", "", ".1"}) EXPECT_NE(major(v), "1") << v;
}

TEST(ClientRulesTest, ConnectionViewKeysOrderAndOmissions) {
  ConnectionView view = offlineBaseView();
  std::string keys;
  const common::Json base = toJson(view);
  for (const auto& [key, value] : base.items()) keys += key + ",";
  // Compares the key order as well as the names. Optional values not yet set, such as
  // configRevision and activeHosts, must be missing from this list, whereas components stays in it
  // as null.
  EXPECT_EQ(keys,
            "serviceState,connection,transport,fallback,compatible,apiVersion,daemonVersion,platform,architecture,"
            "dnsRedirectAvailable,dnsUpstreamAvailable,h2ExtendedConnectAvailable,connectionMonitorAvailable,engine,"
            "generation,reloadRequired,components,trial,message,transports,serviceManager,serviceInstalled,"
            "serviceNeedsUpgrade,serviceOperationCancelable,serviceCanInstall,serviceCanUninstall,"
            "serviceCanInstallTerminal,serviceCanUninstallTerminal,serviceRequiresApproval,serviceCanChangeLocation,"
            "serviceMessage,");
  EXPECT_EQ(toJson(view)["trial"].dump(), R"({"state":"inactive","message":"V15 服务通道未启用"})");
  EXPECT_TRUE(toJson(view)["components"].is_null());

  // The largest unsigned 64-bit value, which would lose digits if it passed through a double.
  view.ConfigRevision = 18446744073709551615ull;
  // Set to false on purpose: being set is what puts the key in the output, not being true.
  view.ActiveHosts = false;
  view.DNSCache = DNSCacheStatus{5, 4294967295u};
  view.Components = std::vector<ComponentStatus>{{"dns", "running", "", "", "slow", "w1"}};
  // An empty list that is set comes out as [], unlike the null of the unset components above.
  view.Transports = std::vector<TransportView>{};
  view.ServiceStartupDelaySeconds = 30;
  view.ServiceOperationID = "op-1";
  view.DaemonLaunchMode = "service";
  common::Json j = toJson(view);
  EXPECT_EQ(j["configRevision"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["activeHosts"], false);
  EXPECT_EQ(j["dnsCache"].dump(), R"({"usedBytes":5,"totalBytes":4294967295})");
  EXPECT_EQ(j["components"].dump(), R"([{"name":"dns","state":"running","warning":"slow","warningId":"w1"}])");
  EXPECT_EQ(j["transports"].dump(), "[]");
  EXPECT_EQ(j["serviceStartupDelaySeconds"], 30);
  EXPECT_EQ(j["serviceOperationId"], "op-1");
  // The launch mode was set above and is still left out of the JSON; activeDNSMode is missing
  // because it was never set.
  EXPECT_FALSE(j.contains("daemonLaunchMode"));
  EXPECT_FALSE(j.contains("activeDNSMode"));

  // The zero and the empty strings disappear from the output, except for message, which is written
  // even when empty.
  TrialStatus trial{"passed", 3, 0, "2026-01-01T00:00:00Z", "", "", "", ""};
  EXPECT_EQ(toJson(trial).dump(), R"({"state":"passed","checkedRevision":3,"checkedAt":"2026-01-01T00:00:00Z","message":""})");
}

}  // namespace
}  // namespace nbr::backendclient
