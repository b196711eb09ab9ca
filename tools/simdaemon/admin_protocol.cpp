/*
 * Turns one line of JSON into a call on the simulated daemon and an answer with "ok" and either
 * extra members or "error". handleAdminRequest parses the line and wraps failures; dispatch
 * selects the branch by "op". Branches read and check their fields before they call the daemon, so
 * a refused request leaves it unchanged. Stopping is only signalled in the answer and is left to
 * the caller.
 */
#include "admin_protocol.h"

#include "admin_codec.h"
#include "common/json.h"
#include "stream_faults.h"

namespace nbr::simdaemon {

using common::fail;
using common::readField;
using common::Result;
using common::Status;

namespace {

// A missing field leaves the string empty and is refused like any other wrong name, so there is no
// default transport. The "*" accepted in faults is not valid here.
Result<std::string> transportOf(const Json& request) {
  std::string transport;
  TRY(readField(request, "transport", transport));
  if (transport != "unix" && transport != "tcp") return fail("transport must be \"unix\" or \"tcp\"");
  return transport;
}

// Local variables hold the defaults, and readField overwrites them when the key is present.
// Unknown request members are not reported, unlike unknown keys inside a fault.
Result<AdminAnswer> dispatch(SimDaemon& daemon, const Json& request) {
  if (!request.is_object()) return fail("request must be a JSON object");
  std::string op;
  TRY(readField(request, "op", op));
  // Starts as a success; branches add members to it, while failures return early and discard it.
  AdminAnswer out{Json{{"ok", true}}};

  if (op == "addFault") {
    auto it = request.find("fault");
    if (it == request.end()) return fail("addFault needs \"fault\"");
    daemon.addFault(TRY(faultFromJson(*it)));
  } else if (op == "clearFaults") {
    daemon.clearFaults();
  } else if (op == "setVersions") {
    // Both keys are demanded up front, because an absent one would otherwise reach the daemon as
    // an empty version.
    if (!request.contains("daemonVersion") || !request.contains("apiVersion"))
      return fail("setVersions needs \"daemonVersion\" and \"apiVersion\"");
    std::string daemonVersion;
    std::string apiVersion;
    TRY(readField(request, "daemonVersion", daemonVersion));
    TRY(readField(request, "apiVersion", apiVersion));
    daemon.setVersions(daemonVersion, apiVersion);
  } else if (op == "setFeature") {
    std::string name;
    TRY(readField(request, "name", name));
    if (name.empty()) return fail("setFeature needs \"name\"");
    auto it = request.find("value");
    // Leaving "value" out and sending null are different requests: the first passes no value at
    // all, the second passes a JSON null as the feature's value.
    if (it == request.end()) {
      daemon.setFeature(name, std::nullopt);
    } else {
      if (!it->is_boolean() && !it->is_null()) return fail("feature value must be true, false or null");
      daemon.setFeature(name, *it);
    }
  } else if (op == "setRejectAllTokens") {
    // Defaults to true, so the bare op switches the rejection on and {"reject": false} switches it
    // off. "down" and "fail" below work the same way.
    bool reject = true;
    TRY(readField(request, "reject", reject));
    daemon.setRejectAllTokens(reject);
  } else if (op == "setListenerDown") {
    std::string transport = TRY(transportOf(request));
    bool down = true;
    TRY(readField(request, "down", down));
    daemon.setListenerDown(transport, down);
  } else if (op == "patchStatus") {
    auto it = request.find("patch");
    if (it == request.end() || !it->is_object()) return fail("patchStatus needs an object \"patch\"");
    daemon.patchStatus(*it);
  } else if (op == "journal") {
    Json entries = Json::array();
    for (const JournalEntry& e : daemon.journal()) entries.push_back(journalEntryToJson(e));
    out.answer["journal"] = std::move(entries);
  } else if (op == "clearJournal") {
    daemon.clearJournal();
  } else if (op == "info") {
    out.answer["descriptor"] = daemon.descriptorPath();
    out.answer["tcpAddress"] = daemon.tcpAddress();
  } else if (op == "setEngineOutcome") {
    // A request that names only some fields gets these defaults for the rest, not the values of an
    // earlier request: sending just "succeed" resets the duration to 200 ms.
    int durationMs = 200;
    bool succeed = true;
    std::string component = "proxy";
    std::string detail = "listen tcp 127.0.0.1:443: bind: address already in use";
    TRY(readField(request, "durationMs", durationMs));
    TRY(readField(request, "succeed", succeed));
    TRY(readField(request, "failedComponent", component));
    TRY(readField(request, "detail", detail));
    if (durationMs < 0) return fail("durationMs must not be negative");
    daemon.setEngineOutcome(durationMs, succeed, component, detail);
  } else if (op == "setTrialFailure") {
    bool failTrial = true;
    std::string component = "dns";
    std::string detail = "nft: table inet nbr_dns: operation not permitted";
    TRY(readField(request, "fail", failTrial));
    TRY(readField(request, "failedComponent", component));
    TRY(readField(request, "detail", detail));
    daemon.setTrialFailure(failTrial, component, detail);
  } else if (op == "setDnsWarning") {
    std::string warning;
    std::string warningId;
    TRY(readField(request, "warning", warning));
    TRY(readField(request, "warningId", warningId));
    daemon.setDnsWarning(warning, warningId);
  } else if (op == "setOperationIdPrefix") {
    std::string prefix;
    TRY(readField(request, "prefix", prefix));
    daemon.setOperationIdPrefix(prefix);
  } else if (op == "config") {
    out.answer["config"] = daemon.configDocument();
  } else if (op == "setRuleUpdate") {
    std::string outcome = "staged";
    bool compatible = true;
    TRY(readField(request, "outcome", outcome));
    TRY(readField(request, "compatible", compatible));
    // "compatible" is independent of the outcome, so any pairing of the two is accepted.
    if (outcome != "staged" && outcome != "already_staged" && outcome != "up_to_date")
      return fail("outcome must be \"staged\", \"already_staged\" or \"up_to_date\"");
    daemon.setRuleUpdate(outcome, compatible);
  } else if (op == "setUserFileRuntime") {
    std::string state;
    std::string message;
    TRY(readField(request, "state", state));
    TRY(readField(request, "message", message));
    daemon.setUserFileRuntime(state, message);
  } else if (op == "setCertificateExportSize") {
    size_t bytes = 0;
    TRY(readField(request, "bytes", bytes));
    // The limit itself is allowed: 67108864 bytes pass, one more is refused.
    if (bytes > 64 * 1024 * 1024) return fail("bytes must be at most 64 MiB");
    daemon.setCertificateExportSize(bytes);
  } else if (op == "setCdnBenchmarkDuration") {
    int ms = 0;
    TRY(readField(request, "durationMs", ms));
    if (ms < 0) return fail("durationMs must not be negative");
    daemon.setCdnBenchmarkDuration(ms);
  } else if (op == "setSupportPending") {
    auto it = request.find("page");
    // Here a missing page and a null page mean the same: nothing is pending.
    if (it == request.end() || it->is_null()) {
      daemon.setSupportPending(std::nullopt);
    } else {
      uint64_t id = 0;
      std::string url;
      TRY(readField(*it, "id", id));
      TRY(readField(*it, "url", url));
      daemon.setSupportPending(std::pair{id, url});
    }
  } else if (op == "appendLog") {
    std::string level = "info", component = "daemon", event = "admin", message;
    TRY(readField(request, "level", level));
    TRY(readField(request, "component", component));
    TRY(readField(request, "event", event));
    TRY(readField(request, "message", message));
    daemon.appendLog(level, component, event, message);
    // Read after the append, so the answer takes the new entry into account.
    out.answer["cursor"] = daemon.latestLogCursor();
  } else if (op == "appendSyntheticLogs") {
    size_t count = 0;
    TRY(readField(request, "count", count));
    // Bounds the work and memory a single request can ask for.
    if (count > 10'000'000) return fail("count must be at most 10000000");
    daemon.appendSyntheticLogs(count);
    out.answer["cursor"] = daemon.latestLogCursor();
  } else if (op == "setLogCapacity") {
    size_t entries = 0;
    TRY(readField(request, "entries", entries));
    // An omitted "entries" stays 0 and is refused, which makes the field required in effect.
    if (entries == 0 || entries > 10'000'000) return fail("entries must be within 1..10000000");
    daemon.setLogCapacity(entries);
  } else if (op == "openConnection") {
    std::string hostname = "github.com";
    TRY(readField(request, "hostname", hostname));
    out.answer["id"] = daemon.openConnection(hostname);
  } else if (op == "closeConnection") {
    std::string id;
    TRY(readField(request, "id", id));
    // The outcome is reported in "closed" while "ok" stays true, so callers must look at both.
    out.answer["closed"] = daemon.closeConnection(id);
  } else if (op == "changeConnectionEpoch") {
    daemon.changeConnectionEpoch();
    // Read after the change, so the caller receives the new epoch.
    out.answer["epoch"] = daemon.connectionEpoch();
  } else if (op == "setUntrackedActive") {
    uint64_t count = 0;
    TRY(readField(request, "count", count));
    daemon.setUntrackedActive(count);
  } else if (op == "setTraffic") {
    // Omitted rates count as zero: sending only "logsPerSecond" also sets the connections and
    // updates to 0.
    double logs = 0, updates = 0;
    size_t connections = 0;
    TRY(readField(request, "logsPerSecond", logs));
    TRY(readField(request, "activeConnections", connections));
    TRY(readField(request, "updatesPerSecond", updates));
    if (logs < 0 || updates < 0 || logs > 1e7 || updates > 1e7 || connections > 1'000'000)
      return fail("rates must be within 0..10000000 and activeConnections at most 1000000");
    daemon.setTraffic(logs, connections, updates);
  } else if (op == "setStreamFault") {
    std::string stream;
    TRY(readField(request, "stream", stream));
    if (stream != "logs" && stream != "connections") return fail("stream must be \"logs\" or \"connections\"");
    auto it = request.find("fault");
    if (it == request.end()) return fail("setStreamFault needs \"fault\"");
    // The fault is decoded before setStreamFault is entered, so a malformed one does not touch the
    // stream.
    daemon.setStreamFault(stream, TRY(streamFaultFromJson(*it)));
  } else if (op == "clearStreamFaults") {
    daemon.clearStreamFaults();
  } else if (op == "setHeartbeatInterval") {
    // Zero is below the minimum, so leaving the field out is an error and not a default interval.
    int ms = 0;
    TRY(readField(request, "ms", ms));
    if (ms < 1) return fail("ms must be at least 1");
    daemon.setHeartbeatInterval(std::chrono::milliseconds(ms));
  } else if (op == "stop") {
    // The daemon is not touched here; the caller sees the flag together with the answer and can
    // send that before shutting down.
    out.stopRequested = true;
  } else {
    return fail("unknown op \"" + op + "\"");
  }
  return out;
}

}  // namespace

// Returns an answer for malformed input too. For example, {"op":"setHeartbeatInterval"} leaves ms
// at 0 and yields "ok" false with the error "ms must be at least 1".
AdminAnswer handleAdminRequest(SimDaemon& daemon, std::string_view line) {
  // The last argument turns parse exceptions off; bad input gives a discarded value, which has to
  // be tested before anything else uses it.
  Json request = Json::parse(line.begin(), line.end(), nullptr, false);
  if (request.is_discarded()) return {Json{{"ok", false}, {"error", "request is not JSON"}}};
  auto result = dispatch(daemon, request);
  if (!result) return {Json{{"ok", false}, {"error", result.error().text()}}};
  // Moved because an answer can carry a whole journal or configuration document.
  return std::move(*result);
}

}  // namespace nbr::simdaemon
