#include "backendclient/status_records.h"

namespace nbr::backendclient {

using common::putOmitEmpty;
using common::putOmitZero;
using common::putOptional;
using common::readField;
using common::toJsonValue;

Json toJson(const TransportView& v) {
  Json j = Json::object();
  j["kind"] = v.kind;
  j["available"] = v.available;
  putOmitEmpty(j, "errorCode", v.errorCode);
  return j;
}

Json toJson(const DNSCacheStatus& v) {
  Json j = Json::object();
  j["usedBytes"] = v.usedBytes;
  j["totalBytes"] = v.totalBytes;
  return j;
}

Json toJson(const ComponentStatus& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["state"] = v.state;
  putOmitEmpty(j, "message", v.message);
  putOmitEmpty(j, "detail", v.detail);
  putOmitEmpty(j, "warning", v.warning);
  putOmitEmpty(j, "warningId", v.warningId);
  return j;
}

Json toJson(const TrialStatus& v) {
  Json j = Json::object();
  j["state"] = v.state;
  putOmitZero(j, "checkedRevision", v.checkedRevision);
  putOmitZero(j, "currentRevision", v.currentRevision);
  putOmitEmpty(j, "checkedAt", v.checkedAt);
  putOmitEmpty(j, "failedComponent", v.failedComponent);
  putOmitEmpty(j, "errorCode", v.errorCode);
  putOmitEmpty(j, "detail", v.detail);
  j["message"] = v.message;
  return j;
}

Json toJson(const ConnectionView& v) {
  Json j = Json::object();
  j["serviceState"] = v.ServiceState;
  j["connection"] = v.Connection;
  j["transport"] = v.Transport;
  j["fallback"] = v.Fallback;
  j["compatible"] = v.Compatible;
  j["apiVersion"] = v.APIVersion;
  j["daemonVersion"] = v.DaemonVersion;
  j["platform"] = v.Platform;
  j["architecture"] = v.Architecture;
  j["dnsRedirectAvailable"] = v.DNSRedirectAvailable;
  j["dnsUpstreamAvailable"] = v.DNSUpstreamAvailable;
  j["h2ExtendedConnectAvailable"] = v.H2ExtendedConnectAvailable;
  j["connectionMonitorAvailable"] = v.ConnectionMonitorAvailable;
  j["engine"] = v.Engine;
  j["generation"] = v.Generation;
  putOmitEmpty(j, "currentOperation", v.CurrentOperation);
  putOmitZero(j, "configRevision", v.ConfigRevision);
  j["reloadRequired"] = v.ReloadRequired;
  putOptional(j, "activeHosts", v.ActiveHosts);
  putOptional(j, "activeDNSMode", v.ActiveDNSMode);
  putOptional(j, "dnsCache", v.DNSCache);
  putOptional(j, "activeProxyMode", v.ActiveProxyMode);
  putOmitEmpty(j, "lastError", v.LastError);
  putOmitEmpty(j, "failedComponent", v.FailedComponent);
  j["components"] = toJsonValue(v.Components);
  j["trial"] = toJson(v.Trial);
  putOmitEmpty(j, "errorCode", v.ErrorCode);
  j["message"] = v.Message;
  j["transports"] = toJsonValue(v.Transports);
  j["serviceManager"] = v.ServiceManager;
  j["serviceInstalled"] = v.ServiceInstalled;
  putOmitEmpty(j, "serviceAvailableVersion", v.ServiceAvailableVersion);
  putOmitEmpty(j, "serviceInstalledVersion", v.ServiceInstalledVersion);
  j["serviceNeedsUpgrade"] = v.ServiceNeedsUpgrade;
  putOmitEmpty(j, "serviceOperation", v.ServiceOperation);
  putOmitEmpty(j, "serviceOperationId", v.ServiceOperationID);
  putOmitEmpty(j, "serviceOperationPhase", v.ServiceOperationPhase);
  j["serviceOperationCancelable"] = v.ServiceOperationCancelable;
  putOmitEmpty(j, "serviceOperationMessage", v.ServiceOperationMessage);
  j["serviceCanInstall"] = v.ServiceCanInstall;
  j["serviceCanUninstall"] = v.ServiceCanUninstall;
  j["serviceCanInstallTerminal"] = v.ServiceCanInstallTerminal;
  j["serviceCanUninstallTerminal"] = v.ServiceCanUninstallTerminal;
  j["serviceRequiresApproval"] = v.ServiceRequiresApproval;
  putOmitZero(j, "serviceStartupDelaySeconds", v.ServiceStartupDelaySeconds);
  putOmitEmpty(j, "serviceInstalledLocation", v.ServiceInstalledLocation);
  putOmitEmpty(j, "serviceRecommendedLocation", v.ServiceRecommendedLocation);
  putOmitEmpty(j, "serviceLocationReasonCode", v.ServiceLocationReasonCode);
  putOmitEmpty(j, "serviceLocationReason", v.ServiceLocationReason);
  j["serviceCanChangeLocation"] = v.ServiceCanChangeLocation;
  putOmitEmpty(j, "serviceErrorCode", v.ServiceErrorCode);
  j["serviceMessage"] = v.ServiceMessage;
  return j;
}

common::Status fromJson(const Json& j, TransportView& out) {
  TRY(readField(j, "kind", out.kind));
  TRY(readField(j, "available", out.available));
  TRY(readField(j, "errorCode", out.errorCode));
  return {};
}

common::Status fromJson(const Json& j, DNSCacheStatus& out) {
  TRY(readField(j, "usedBytes", out.usedBytes));
  TRY(readField(j, "totalBytes", out.totalBytes));
  return {};
}

common::Status fromJson(const Json& j, ComponentStatus& out) {
  TRY(readField(j, "name", out.name));
  TRY(readField(j, "state", out.state));
  TRY(readField(j, "message", out.message));
  TRY(readField(j, "detail", out.detail));
  TRY(readField(j, "warning", out.warning));
  TRY(readField(j, "warningId", out.warningId));
  return {};
}

common::Status fromJson(const Json& j, TrialStatus& out) {
  TRY(readField(j, "state", out.state));
  TRY(readField(j, "checkedRevision", out.checkedRevision));
  TRY(readField(j, "currentRevision", out.currentRevision));
  TRY(readField(j, "checkedAt", out.checkedAt));
  TRY(readField(j, "failedComponent", out.failedComponent));
  TRY(readField(j, "errorCode", out.errorCode));
  TRY(readField(j, "detail", out.detail));
  TRY(readField(j, "message", out.message));
  return {};
}

ConnectionView offlineBaseView() {
  ConnectionView v;
  v.Connection = "offline";
  v.Transport = "none";
  v.Engine = "unknown";
  v.Trial.state = "inactive";
  v.Trial.message = "V15 服务通道未启用";
  return v;
}

}  // namespace nbr::backendclient
