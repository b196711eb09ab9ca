#include "admin_protocol.h"

#include "admin_codec.h"
#include "common/json.h"

namespace nbr::simdaemon {

using common::fail;
using common::readField;
using common::Result;
using common::Status;

namespace {

Result<std::string> transportOf(const Json& request) {
  std::string transport;
  TRY(readField(request, "transport", transport));
  if (transport != "unix" && transport != "tcp") return fail("transport must be \"unix\" or \"tcp\"");
  return transport;
}

Result<AdminAnswer> dispatch(SimDaemon& daemon, const Json& request) {
  if (!request.is_object()) return fail("request must be a JSON object");
  std::string op;
  TRY(readField(request, "op", op));
  AdminAnswer out{Json{{"ok", true}}};

  if (op == "addFault") {
    auto it = request.find("fault");
    if (it == request.end()) return fail("addFault needs \"fault\"");
    daemon.addFault(TRY(faultFromJson(*it)));
  } else if (op == "clearFaults") {
    daemon.clearFaults();
  } else if (op == "setVersions") {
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
    if (it == request.end()) {
      daemon.setFeature(name, std::nullopt);
    } else {
      if (!it->is_boolean() && !it->is_null()) return fail("feature value must be true, false or null");
      daemon.setFeature(name, *it);
    }
  } else if (op == "setRejectAllTokens") {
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
  } else if (op == "stop") {
    out.stopRequested = true;
  } else {
    return fail("unknown op \"" + op + "\"");
  }
  return out;
}

}  // namespace

AdminAnswer handleAdminRequest(SimDaemon& daemon, std::string_view line) {
  Json request = Json::parse(line.begin(), line.end(), nullptr, false);
  if (request.is_discarded()) return {Json{{"ok", false}, {"error", "request is not JSON"}}};
  auto result = dispatch(daemon, request);
  if (!result) return {Json{{"ok", false}, {"error", result.error().text()}}};
  return std::move(*result);
}

}  // namespace nbr::simdaemon
