/*
 * Turns a service snapshot and a status view into yes-or-no answers, holding no state and making
 * no requests. The questions about the service feed the handoff ones further down, so a change to
 * what counts as installed or in need of repair also moves the start-up decision.
 */
#include "frontend/control/backend_predicates.h"

#include "appupdate/version.h"
#include "common/service_states.h"

namespace nbr::frontend {

bool installedServicePresent(const serviceinstall::Snapshot& s) {
  return !s.InstalledVersion.empty() || s.CanUninstall || s.State == svcstate::InstalledOffline ||
         s.State == svcstate::RequiresApproval || s.State == svcstate::Restarting;
}

bool installedServiceNeedsReconcile(const serviceinstall::Snapshot& s) {
  const bool bothVersions = !s.InstalledVersion.empty() && !s.AvailableVersion.empty();
  if (bothVersions) {
    // A service newer than what this program ships is left alone.
    auto order = appupdate::compareVersions(s.InstalledVersion, s.AvailableVersion);
    if (order && *order > 0) return false;
  }
  // Reached only past the newer-version exit: installed 2.1 with 2.0 available answers false even
  // in this state.
  if (s.State == svcstate::RepairRequired) return true;
  if (bothVersions) {
    auto order = appupdate::compareVersions(s.InstalledVersion, s.AvailableVersion);
    // Versions that cannot be compared count as needing the reconcile; equal ones do not.
    return !order || *order < 0;
  }
  return false;
}

bool shouldEnsureTransientBeforeGUIHandoff(const serviceinstall::Snapshot& s) {
  return !installedServiceNeedsReconcile(s) && !installedServicePresent(s);
}

bool compatibleBackendAtLeast(const backendclient::ConnectionView& v, std::string_view version) {
  if (v.Connection != "online" || !v.Compatible) return false;
  // Here a version that cannot be compared answers false.
  auto order = appupdate::compareVersions(v.DaemonVersion, version);
  return order && *order >= 0;
}

bool canKeepBackendForGUIHandoff(const backendclient::ConnectionView& v, const serviceinstall::Snapshot& s,
                                 std::string_view version) {
  return compatibleBackendAtLeast(v, version) && !installedServiceNeedsReconcile(s);
}

bool exactVersion(const backendclient::ConnectionView& v, std::string_view version) {
  return v.Connection == "online" && v.Compatible && v.DaemonVersion == version;
}

}  // namespace nbr::frontend
