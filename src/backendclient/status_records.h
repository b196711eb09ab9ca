#pragma once

// The status records the page receives, with their JSON keys in order and their omission rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace nbr::backendclient {

using common::Json;
using common::field;
using common::Omit;

struct TransportView {
  std::string kind;
  bool available = false;
  std::string errorCode;  // omitted when empty

  static constexpr auto fields() {
    return std::tuple{
        field("kind", &TransportView::kind),
        field("available", &TransportView::available),
        field("errorCode", &TransportView::errorCode, Omit::Empty)};
  }
};

struct DNSCacheStatus {
  uint64_t usedBytes = 0;
  uint32_t totalBytes = 0;

  static constexpr auto fields() {
    return std::tuple{
        field("usedBytes", &DNSCacheStatus::usedBytes),
        field("totalBytes", &DNSCacheStatus::totalBytes)};
  }
};

struct ComponentStatus {
  std::string name;
  std::string state;
  std::string message;    // omitted when empty, like the three below
  std::string detail;
  std::string warning;
  std::string warningId;

  static constexpr auto fields() {
    return std::tuple{
        field("name", &ComponentStatus::name),
        field("state", &ComponentStatus::state),
        field("message", &ComponentStatus::message, Omit::Empty),
        field("detail", &ComponentStatus::detail, Omit::Empty),
        field("warning", &ComponentStatus::warning, Omit::Empty),
        field("warningId", &ComponentStatus::warningId, Omit::Empty)};
  }
};

struct TrialStatus {
  std::string state;
  uint64_t checkedRevision = 0;  // omitted when 0
  uint64_t currentRevision = 0;  // omitted when 0
  std::string checkedAt;         // omitted when empty, like the next three
  std::string failedComponent;
  std::string errorCode;
  std::string detail;
  std::string message;           // always written

  static constexpr auto fields() {
    return std::tuple{
        field("state", &TrialStatus::state),
        field("checkedRevision", &TrialStatus::checkedRevision, Omit::Empty),
        field("currentRevision", &TrialStatus::currentRevision, Omit::Empty),
        field("checkedAt", &TrialStatus::checkedAt, Omit::Empty),
        field("failedComponent", &TrialStatus::failedComponent, Omit::Empty),
        field("errorCode", &TrialStatus::errorCode, Omit::Empty),
        field("detail", &TrialStatus::detail, Omit::Empty),
        field("message", &TrialStatus::message)};
  }
};

// The merged status view. Fields whose names begin with Service are filled by the status
// aggregation; the control client leaves them empty.
struct ConnectionView {
  std::string ServiceState;
  std::string Connection;
  std::string Transport;
  bool Fallback = false;
  bool Compatible = false;
  std::string APIVersion;
  std::string DaemonVersion;
  std::string DaemonLaunchMode;  // never serialised: not among the fields
  std::string Platform;
  std::string Architecture;
  bool DNSRedirectAvailable = false;
  bool DNSUpstreamAvailable = false;
  bool H2ExtendedConnectAvailable = false;
  bool ConnectionMonitorAvailable = false;
  std::string Engine;
  uint64_t Generation = 0;
  std::string CurrentOperation;
  uint64_t ConfigRevision = 0;
  bool ReloadRequired = false;
  std::optional<bool> ActiveHosts;
  std::optional<std::string> ActiveDNSMode;
  std::optional<DNSCacheStatus> DNSCache;
  std::optional<std::string> ActiveProxyMode;
  std::string LastError;
  std::string FailedComponent;
  std::optional<std::vector<ComponentStatus>> Components;  // null until filled
  TrialStatus Trial;
  std::string ErrorCode;
  std::string Message;
  std::optional<std::vector<TransportView>> Transports;  // null until filled
  std::string ServiceManager;
  bool ServiceInstalled = false;
  std::string ServiceAvailableVersion;
  std::string ServiceInstalledVersion;
  bool ServiceNeedsUpgrade = false;
  std::string ServiceOperation;
  std::string ServiceOperationID;
  std::string ServiceOperationPhase;
  bool ServiceOperationCancelable = false;
  std::string ServiceOperationMessage;
  bool ServiceCanInstall = false;
  bool ServiceCanUninstall = false;
  bool ServiceCanInstallTerminal = false;
  bool ServiceCanUninstallTerminal = false;
  bool ServiceRequiresApproval = false;
  int64_t ServiceStartupDelaySeconds = 0;
  std::string ServiceInstalledLocation;
  std::string ServiceRecommendedLocation;
  std::string ServiceLocationReasonCode;
  std::string ServiceLocationReason;
  bool ServiceCanChangeLocation = false;
  std::string ServiceErrorCode;
  std::string ServiceMessage;

  static constexpr auto fields() {
    return std::tuple{
        field("serviceState", &ConnectionView::ServiceState),
        field("connection", &ConnectionView::Connection),
        field("transport", &ConnectionView::Transport),
        field("fallback", &ConnectionView::Fallback),
        field("compatible", &ConnectionView::Compatible),
        field("apiVersion", &ConnectionView::APIVersion),
        field("daemonVersion", &ConnectionView::DaemonVersion),
        field("platform", &ConnectionView::Platform),
        field("architecture", &ConnectionView::Architecture),
        field("dnsRedirectAvailable", &ConnectionView::DNSRedirectAvailable),
        field("dnsUpstreamAvailable", &ConnectionView::DNSUpstreamAvailable),
        field("h2ExtendedConnectAvailable", &ConnectionView::H2ExtendedConnectAvailable),
        field("connectionMonitorAvailable", &ConnectionView::ConnectionMonitorAvailable),
        field("engine", &ConnectionView::Engine),
        field("generation", &ConnectionView::Generation),
        field("currentOperation", &ConnectionView::CurrentOperation, Omit::Empty),
        field("configRevision", &ConnectionView::ConfigRevision, Omit::Empty),
        field("reloadRequired", &ConnectionView::ReloadRequired),
        field("activeHosts", &ConnectionView::ActiveHosts, Omit::Empty),
        field("activeDNSMode", &ConnectionView::ActiveDNSMode, Omit::Empty),
        field("dnsCache", &ConnectionView::DNSCache, Omit::Empty),
        field("activeProxyMode", &ConnectionView::ActiveProxyMode, Omit::Empty),
        field("lastError", &ConnectionView::LastError, Omit::Empty),
        field("failedComponent", &ConnectionView::FailedComponent, Omit::Empty),
        field("components", &ConnectionView::Components),
        field("trial", &ConnectionView::Trial),
        field("errorCode", &ConnectionView::ErrorCode, Omit::Empty),
        field("message", &ConnectionView::Message),
        field("transports", &ConnectionView::Transports),
        field("serviceManager", &ConnectionView::ServiceManager),
        field("serviceInstalled", &ConnectionView::ServiceInstalled),
        field("serviceAvailableVersion", &ConnectionView::ServiceAvailableVersion, Omit::Empty),
        field("serviceInstalledVersion", &ConnectionView::ServiceInstalledVersion, Omit::Empty),
        field("serviceNeedsUpgrade", &ConnectionView::ServiceNeedsUpgrade),
        field("serviceOperation", &ConnectionView::ServiceOperation, Omit::Empty),
        field("serviceOperationId", &ConnectionView::ServiceOperationID, Omit::Empty),
        field("serviceOperationPhase", &ConnectionView::ServiceOperationPhase, Omit::Empty),
        field("serviceOperationCancelable", &ConnectionView::ServiceOperationCancelable),
        field("serviceOperationMessage", &ConnectionView::ServiceOperationMessage, Omit::Empty),
        field("serviceCanInstall", &ConnectionView::ServiceCanInstall),
        field("serviceCanUninstall", &ConnectionView::ServiceCanUninstall),
        field("serviceCanInstallTerminal", &ConnectionView::ServiceCanInstallTerminal),
        field("serviceCanUninstallTerminal", &ConnectionView::ServiceCanUninstallTerminal),
        field("serviceRequiresApproval", &ConnectionView::ServiceRequiresApproval),
        field("serviceStartupDelaySeconds", &ConnectionView::ServiceStartupDelaySeconds, Omit::Empty),
        field("serviceInstalledLocation", &ConnectionView::ServiceInstalledLocation, Omit::Empty),
        field("serviceRecommendedLocation", &ConnectionView::ServiceRecommendedLocation, Omit::Empty),
        field("serviceLocationReasonCode", &ConnectionView::ServiceLocationReasonCode, Omit::Empty),
        field("serviceLocationReason", &ConnectionView::ServiceLocationReason, Omit::Empty),
        field("serviceCanChangeLocation", &ConnectionView::ServiceCanChangeLocation),
        field("serviceErrorCode", &ConnectionView::ServiceErrorCode, Omit::Empty),
        field("serviceMessage", &ConnectionView::ServiceMessage)};
  }
};

NBR_JSON_RECORD(TransportView)
NBR_JSON_RECORD(DNSCacheStatus)
NBR_JSON_RECORD(ComponentStatus)
NBR_JSON_RECORD(TrialStatus)
NBR_JSON_RECORD(ConnectionView)

// The view every state other than online starts from.
ConnectionView offlineBaseView();

}  // namespace nbr::backendclient
