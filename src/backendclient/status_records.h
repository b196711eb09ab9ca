#pragma once

// The status records the page receives, with their JSON keys in order and their omission rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace nbr::backendclient {

using common::Json;

struct TransportView {
  std::string kind;
  bool available = false;
  std::string errorCode;  // omitted when empty
};

struct DNSCacheStatus {
  uint64_t usedBytes = 0;
  uint32_t totalBytes = 0;
};

struct ComponentStatus {
  std::string name;
  std::string state;
  std::string message;    // omitted when empty, like the three below
  std::string detail;
  std::string warning;
  std::string warningId;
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
  std::string DaemonLaunchMode;  // never serialised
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
};

Json toJson(const TransportView& v);
Json toJson(const DNSCacheStatus& v);
Json toJson(const ComponentStatus& v);
Json toJson(const TrialStatus& v);
Json toJson(const ConnectionView& v);

common::Status fromJson(const Json& j, TransportView& out);
common::Status fromJson(const Json& j, DNSCacheStatus& out);
common::Status fromJson(const Json& j, ComponentStatus& out);
common::Status fromJson(const Json& j, TrialStatus& out);

// The view every state other than online starts from.
ConnectionView offlineBaseView();

}  // namespace nbr::backendclient
