/*
 * Holds the installation state as one flat record of plain values and maps each member to its JSON
 * key. The struct has no behaviour beyond that table: code fills the members, and jsonFields tells
 * the record support how to name them and which to leave out. A default-constructed value grants
 * nothing, since every flag starts false.
 */
#pragma once

// What the service manager knows about the background service's installation, as the control
// service merges it into the status view and the page receives it.

#include <cstdint>
#include <string>

#include "common/record.h"
#include "common/service_states.h"

namespace nbr::serviceinstall {

using common::fieldList;
using common::jsonField;
using common::Omit;

struct Snapshot {
  std::string State;  // one of common/service_states.h
  std::string Manager;
  std::string AvailableVersion;  // omitted when empty, like the other optional texts below
  std::string InstalledVersion;
  bool CanInstall = false;
  bool CanUninstall = false;
  bool CanInstallTerminal = false;
  bool CanUninstallTerminal = false;
  bool RequiresApproval = false;
  // At the default 0 the startupDelaySeconds key is left out, so a reader has to take a missing
  // key as 0.
  int64_t StartupDelaySeconds = 0;  // omitted when 0
  std::string InstalledLocation;
  std::string RecommendedLocation;
  std::string LocationReasonCode;
  std::string RecommendationReason;
  bool CanChangeLocation = false;
  std::string ErrorCode;
  std::string Message;  // always written

  // A member reaches the JSON only when it is listed here, so a new one needs its own entry.
  // Entries without Omit::Empty are written even at their default, which keeps canInstall false
  // distinct from an absent key.
  static constexpr auto jsonFields() {
    using R = Snapshot;
    return fieldList(jsonField("state", &R::State), jsonField("manager", &R::Manager),
                     jsonField("availableVersion", &R::AvailableVersion, Omit::Empty),
                     jsonField("installedVersion", &R::InstalledVersion, Omit::Empty),
                     jsonField("canInstall", &R::CanInstall), jsonField("canUninstall", &R::CanUninstall),
                     jsonField("canInstallTerminal", &R::CanInstallTerminal),
                     jsonField("canUninstallTerminal", &R::CanUninstallTerminal),
                     jsonField("requiresApproval", &R::RequiresApproval),
                     jsonField("startupDelaySeconds", &R::StartupDelaySeconds, Omit::Empty),
                     jsonField("installedLocation", &R::InstalledLocation, Omit::Empty),
                     jsonField("recommendedLocation", &R::RecommendedLocation, Omit::Empty),
                     jsonField("locationReasonCode", &R::LocationReasonCode, Omit::Empty),
                     jsonField("recommendationReason", &R::RecommendationReason, Omit::Empty),
                     jsonField("canChangeLocation", &R::CanChangeLocation),
                     jsonField("errorCode", &R::ErrorCode, Omit::Empty), jsonField("message", &R::Message));
  }
};
NBR_JSON_RECORD_DECLARE(Snapshot)

using svcstate::isActionState;

}  // namespace nbr::serviceinstall
