// What the page waits for each method's answer comes from bridge/methods.json; it must outlast
// the program, or the page reports a failure while the program goes on (a slow start shown as
// failed, then started anyway).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "common/json.h"
#include "frontend/control/control_service.h"
#include "frontend/streams/connection_stream_bridge.h"

namespace nbr::frontend {
namespace {

using std::chrono::milliseconds;

// The longest each method may take by the program's own deadlines (each request's time-out and
// every wait on the method's longest path). Methods not named here answer from memory, or within
// one ordinary daemon request.
std::map<std::string, milliseconds> longestRuns() {
  const ControlDeadlines d;
  const BackendTimings& t = d.backend;
  const ConnectionBridgeTimings c;
  const UpdateBridgeParts u;
  // The daemon's launch setting: read and write, each attempt.
  const milliseconds setLaunch = SettingsWriteAttempts * 2 * t.status;
  // The network service started again and followed to its end.
  const milliseconds restore = t.trial + t.status + t.restoreWait + t.status;
  // Stopping by ownership: the stop itself, then waiting for a daemon told to exit.
  auto stop = [&](milliseconds limit) { return limit + t.shutdownPollStatus + t.shutdownWait + t.shutdownPollStatus; };
  return {
      {"GetStatus", d.status},
      {"ResetConfig", d.resetConfig},
      {"BenchmarkCDN", d.cdnBenchmark},
      {"BenchmarkCDNProvider", d.cdnBenchmark},
      {"InstallCertificate", d.certificateAction},
      {"RemoveCertificate", d.certificateAction},
      {"ResetCertificate", d.certificateAction},
      {"ReloadRules", d.reloadRules},
      {"UpdateRuleCatalog", d.updateRuleCatalog},
      {"ActivateRuleCatalog", d.activateRuleCatalog},
      {"RollbackRuleCatalog", d.activateRuleCatalog},
      {"ImportUserFile", d.importUserFile},
      {"TestDNSUpstreams", d.testDNSUpstreams},
      {"ExportDiagnostics", d.exportDiagnostics},
      {"DisconnectConnection", c.disconnectDeadline},
      {"DisconnectAllConnections", c.disconnectAllDeadline},
      // The service snapshot and the status, the preflight, the submission.
      {"RunEngineAction", 2 * d.status + d.prepareTrial + d.submitEngineAction},
      {"PrepareTrial", d.prepareTrial},
      {"InstallService", d.handoffTakeover + t.status + setLaunch + stop(t.stopForHandoff) + t.install +
                             t.restartTransient + setLaunch + t.status + restore},
      {"UninstallService", d.handoffTakeover + 2 * t.status + setLaunch + t.install + setLaunch + t.restartTransient +
                               setLaunch + t.status + restore},
      {"ResetServiceInstallation", d.handoffTakeover + stop(d.resetStop) + t.install + t.ensureTransient},
      {"RestartService", d.handoffTakeover + stop(t.stopForHandoff) + t.install},
      {"StopServiceAndQuit", d.handoffTakeover + stop(d.shutdownStop)},
      {"OpenServiceApprovalSettings", d.approvalSettings},
      {"SetServiceStartupDelay", d.startupDelay},
      {"GetUIStartupStatus", d.uiStartupStatus},
      {"SetUIStartup", d.setUIStartup},
      {"GetApplicationUpdateStatus", u.statusDeadline},
      {"DownloadApplicationUpdate", u.downloadDeadline},
  };
}

TEST(BridgeWaits, ThePageWaitsLongerThanTheProgramMayTake) {
  std::ifstream in(NBR_BRIDGE_TABLE);
  auto doc = common::Json::parse(in);
  const milliseconds fallback = std::chrono::seconds(doc.at("defaultTimeoutSeconds").get<int64_t>());
  // The answer still has to cross the bridge and the page's event loop.
  const milliseconds room = std::chrono::seconds(5);
  auto limits = longestRuns();
  for (const auto& m : doc.at("methods")) {
    const auto name = m.at("name").get<std::string>();
    milliseconds wait =
        m.contains("timeoutSeconds") ? std::chrono::seconds(m.at("timeoutSeconds").get<int64_t>()) : fallback;
    auto it = limits.find(name);
    milliseconds longest = it == limits.end() ? ControlDeadlines{}.status : it->second;
    EXPECT_GE(wait, longest + room) << name << " may take " << longest.count() / 1000 << " s; the page waits "
                                    << wait.count() / 1000 << " s";
    if (it != limits.end()) limits.erase(it);
  }
  for (const auto& [name, longest] : limits) ADD_FAILURE() << name << " is not in bridge/methods.json";
}

}  // namespace
}  // namespace nbr::frontend
