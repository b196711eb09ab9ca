/*
 * Defines the status snapshot sent to the page and the smaller records nested in it. A view begins
 * as offlineBaseView(), which sets the connection, transport, engine and trial texts and leaves
 * the rest at the member defaults; later steps fill in what they learn. Serialisation then follows
 * the jsonFields() list, not the member list, so that list alone decides which keys appear, in
 * what order and when they are left out. TransportView, DNSCacheStatus, ComponentStatus and
 * TrialStatus are defined first because ConnectionView holds them.
 */
#pragma once

// The status records the page receives, with their JSON keys in order and their omission rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using common::Omit;

// One transport and whether it can be used. The errorCode key appears only when there is a code,
// so the page should test for its presence.
struct TransportView {
  std::string kind;
  bool available = false;
  std::string errorCode;  // omitted when empty

  static constexpr auto jsonFields() {
    // Available has no omission rule, so false is written out and cannot be mistaken for a missing
    // answer.
    return fieldList(jsonField("kind", &TransportView::kind), jsonField("available", &TransportView::available),
                     jsonField("errorCode", &TransportView::errorCode, Omit::Empty));
  }
};

struct DNSCacheStatus {
  // Wider than totalBytes. Widen both to 64 bits before working out a percentage, and guard
  // against a total of 0, which is the starting value: 50 used of 200 gives 25 percent.
  uint64_t usedBytes = 0;
  uint32_t totalBytes = 0;

  static constexpr auto jsonFields() {
    return fieldList(jsonField("usedBytes", &DNSCacheStatus::usedBytes),
                     jsonField("totalBytes", &DNSCacheStatus::totalBytes));
  }
};

struct ComponentStatus {
  // Name and state are written even when empty, so a component entry has at least these two keys.
  std::string name;
  std::string state;
  std::string message;  // omitted when empty, like the three below
  std::string detail;
  std::string warning;
  std::string warningId;

  static constexpr auto jsonFields() {
    return fieldList(jsonField("name", &ComponentStatus::name), jsonField("state", &ComponentStatus::state),
                     jsonField("message", &ComponentStatus::message, Omit::Empty),
                     jsonField("detail", &ComponentStatus::detail, Omit::Empty),
                     jsonField("warning", &ComponentStatus::warning, Omit::Empty),
                     jsonField("warningId", &ComponentStatus::warningId, Omit::Empty));
  }
};

struct TrialStatus {
  std::string state;
  // Zero doubles as "no revision", which is why it can be dropped from the JSON. Comparing the two
  // revisions is meaningful only when both are nonzero.
  uint64_t checkedRevision = 0;  // omitted when 0
  uint64_t currentRevision = 0;  // omitted when 0
  std::string checkedAt;         // omitted when empty, like the next three
  std::string failedComponent;
  std::string errorCode;
  std::string detail;
  std::string message;  // always written

  static constexpr auto jsonFields() {
    // With the values from offlineBaseView(), only state and message are written, since the fields
    // between them are all empty or 0.
    return fieldList(jsonField("state", &TrialStatus::state),
                     jsonField("checkedRevision", &TrialStatus::checkedRevision, Omit::Empty),
                     jsonField("currentRevision", &TrialStatus::currentRevision, Omit::Empty),
                     jsonField("checkedAt", &TrialStatus::checkedAt, Omit::Empty),
                     jsonField("failedComponent", &TrialStatus::failedComponent, Omit::Empty),
                     jsonField("errorCode", &TrialStatus::errorCode, Omit::Empty),
                     jsonField("detail", &TrialStatus::detail, Omit::Empty),
                     jsonField("message", &TrialStatus::message));
  }
};

// The merged status view. Fields whose names begin with Service are filled by the status
// aggregation; the control client leaves them empty.
struct ConnectionView {
  // Member names and JSON keys differ by more than the first letter: DNSCache becomes dnsCache,
  // and ServiceOperationID becomes serviceOperationId. The keys are typed by hand in jsonFields(),
  // so look them up there rather than deriving them.
  std::string ServiceState;
  std::string Connection;
  std::string Transport;
  // None of the plain bool members in this view is omitted, so the page receives an explicit false
  // for each of them.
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
  // Always written, even at 0, unlike ConfigRevision below, whose key disappears at 0.
  uint64_t Generation = 0;
  std::string CurrentOperation;
  uint64_t ConfigRevision = 0;
  bool ReloadRequired = false;
  // Optional, so that "not reported" stays distinct from false. The DNS mode, cache and proxy mode
  // below use the same approach and leave no key while unset.
  std::optional<bool> ActiveHosts;
  std::optional<std::string> ActiveDNSMode;
  std::optional<DNSCacheStatus> DNSCache;
  std::optional<std::string> ActiveProxyMode;
  // The view has several separate error slots: this one, ErrorCode with Message, and
  // ServiceErrorCode with ServiceMessage. Setting one does not clear or replace another.
  std::string LastError;
  std::string FailedComponent;
  std::optional<std::vector<ComponentStatus>> Components;  // null until filled
  // A value, not an optional, so the trial object is always present; offlineBaseView() gives it
  // the state "inactive" and a message for that reason.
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
  // Omitted at 0, so the page cannot tell a delay of zero from one that was never set and should
  // treat a missing key as 0.
  int64_t ServiceStartupDelaySeconds = 0;
  std::string ServiceInstalledLocation;
  std::string ServiceRecommendedLocation;
  std::string ServiceLocationReasonCode;
  std::string ServiceLocationReason;
  bool ServiceCanChangeLocation = false;
  std::string ServiceErrorCode;
  std::string ServiceMessage;

  static constexpr auto jsonFields() {
    // A new member stays out of the JSON until it is listed here, and the compiler gives no error
    // for leaving it out. Choose Omit::Empty only if the page can accept a missing key;
    // serviceState, serviceManager and serviceMessage, for example, are sent even when empty.
    return fieldList(
        jsonField("serviceState", &ConnectionView::ServiceState), jsonField("connection", &ConnectionView::Connection),
        jsonField("transport", &ConnectionView::Transport), jsonField("fallback", &ConnectionView::Fallback),
        jsonField("compatible", &ConnectionView::Compatible), jsonField("apiVersion", &ConnectionView::APIVersion),
        jsonField("daemonVersion", &ConnectionView::DaemonVersion), jsonField("platform", &ConnectionView::Platform),
        jsonField("architecture", &ConnectionView::Architecture),
        jsonField("dnsRedirectAvailable", &ConnectionView::DNSRedirectAvailable),
        jsonField("dnsUpstreamAvailable", &ConnectionView::DNSUpstreamAvailable),
        jsonField("h2ExtendedConnectAvailable", &ConnectionView::H2ExtendedConnectAvailable),
        jsonField("connectionMonitorAvailable", &ConnectionView::ConnectionMonitorAvailable),
        jsonField("engine", &ConnectionView::Engine), jsonField("generation", &ConnectionView::Generation),
        jsonField("currentOperation", &ConnectionView::CurrentOperation, Omit::Empty),
        jsonField("configRevision", &ConnectionView::ConfigRevision, Omit::Empty),
        jsonField("reloadRequired", &ConnectionView::ReloadRequired),
        jsonField("activeHosts", &ConnectionView::ActiveHosts, Omit::Empty),
        jsonField("activeDNSMode", &ConnectionView::ActiveDNSMode, Omit::Empty),
        jsonField("dnsCache", &ConnectionView::DNSCache, Omit::Empty),
        jsonField("activeProxyMode", &ConnectionView::ActiveProxyMode, Omit::Empty),
        jsonField("lastError", &ConnectionView::LastError, Omit::Empty),
        jsonField("failedComponent", &ConnectionView::FailedComponent, Omit::Empty),
        jsonField("components", &ConnectionView::Components), jsonField("trial", &ConnectionView::Trial),
        jsonField("errorCode", &ConnectionView::ErrorCode, Omit::Empty), jsonField("message", &ConnectionView::Message),
        jsonField("transports", &ConnectionView::Transports),
        jsonField("serviceManager", &ConnectionView::ServiceManager),
        jsonField("serviceInstalled", &ConnectionView::ServiceInstalled),
        jsonField("serviceAvailableVersion", &ConnectionView::ServiceAvailableVersion, Omit::Empty),
        jsonField("serviceInstalledVersion", &ConnectionView::ServiceInstalledVersion, Omit::Empty),
        jsonField("serviceNeedsUpgrade", &ConnectionView::ServiceNeedsUpgrade),
        jsonField("serviceOperation", &ConnectionView::ServiceOperation, Omit::Empty),
        jsonField("serviceOperationId", &ConnectionView::ServiceOperationID, Omit::Empty),
        jsonField("serviceOperationPhase", &ConnectionView::ServiceOperationPhase, Omit::Empty),
        jsonField("serviceOperationCancelable", &ConnectionView::ServiceOperationCancelable),
        jsonField("serviceOperationMessage", &ConnectionView::ServiceOperationMessage, Omit::Empty),
        jsonField("serviceCanInstall", &ConnectionView::ServiceCanInstall),
        jsonField("serviceCanUninstall", &ConnectionView::ServiceCanUninstall),
        jsonField("serviceCanInstallTerminal", &ConnectionView::ServiceCanInstallTerminal),
        jsonField("serviceCanUninstallTerminal", &ConnectionView::ServiceCanUninstallTerminal),
        jsonField("serviceRequiresApproval", &ConnectionView::ServiceRequiresApproval),
        jsonField("serviceStartupDelaySeconds", &ConnectionView::ServiceStartupDelaySeconds, Omit::Empty),
        jsonField("serviceInstalledLocation", &ConnectionView::ServiceInstalledLocation, Omit::Empty),
        jsonField("serviceRecommendedLocation", &ConnectionView::ServiceRecommendedLocation, Omit::Empty),
        jsonField("serviceLocationReasonCode", &ConnectionView::ServiceLocationReasonCode, Omit::Empty),
        jsonField("serviceLocationReason", &ConnectionView::ServiceLocationReason, Omit::Empty),
        jsonField("serviceCanChangeLocation", &ConnectionView::ServiceCanChangeLocation),
        jsonField("serviceErrorCode", &ConnectionView::ServiceErrorCode, Omit::Empty),
        jsonField("serviceMessage", &ConnectionView::ServiceMessage));
  }
};

// These five declarations pair with the five NBR_JSON_RECORD_DEFINE lines in status_records.cpp.
// Add a new record to both lists, as a declaration alone provides no codec body to link against.
NBR_JSON_RECORD_DECLARE(TransportView)
NBR_JSON_RECORD_DECLARE(DNSCacheStatus)
NBR_JSON_RECORD_DECLARE(ComponentStatus)
NBR_JSON_RECORD_DECLARE(TrialStatus)
NBR_JSON_RECORD_DECLARE(ConnectionView)

// The view every state other than online starts from.
ConnectionView offlineBaseView();

}  // namespace nbr::backendclient
