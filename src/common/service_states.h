#pragma once

// The states of the background service as the status reports them (`serviceState`, and the
// service manager's snapshot `state`). Each says when it applies.

#include <string_view>

namespace nbr::svcstate {

// Nothing is installed: no descriptor, no token, no unit.
inline constexpr const char* NotInstalled = "not_installed";
// Installed, but no daemon answers.
inline constexpr const char* InstalledOffline = "installed_offline";
// A daemon answers and the program talks to it.
inline constexpr const char* Online = "online";
// The installation or its credentials are unusable, or the daemon's version does not fit: the
// user must repair (or the handoff must finish).
inline constexpr const char* RepairRequired = "repair_required";
// The service waits for the user's approval in the system settings.
inline constexpr const char* RequiresApproval = "requires_approval";
// A maintenance action is running (see isActionState).
inline constexpr const char* Installing = "installing";
inline constexpr const char* Upgrading = "upgrading";
inline constexpr const char* Restarting = "restarting";
inline constexpr const char* Uninstalling = "uninstalling";

// States in which a maintenance action (install, upgrade, restart, uninstall) is running.
inline bool isActionState(std::string_view state) {
  return state == Installing || state == Upgrading || state == Restarting || state == Uninstalling;
}

}  // namespace nbr::svcstate
