#pragma once

// What the program decides about the backend from one service snapshot and one status view,
// each read once. Pure functions, so every row of the start-up decision can be tested alone.

#include <string_view>

#include "backendclient/status_records.h"
#include "serviceinstall/manager/snapshot.h"

namespace nbr::frontend {

// A systemd service is installed (whatever its state).
bool installedServicePresent(const serviceinstall::Snapshot& s);
// The installed service must be repaired or upgraded to the shipped resources.
bool installedServiceNeedsReconcile(const serviceinstall::Snapshot& s);
// Nothing is installed and nothing needs repair: a session-only daemon may be started first.
bool shouldEnsureTransientBeforeGUIHandoff(const serviceinstall::Snapshot& s);
// Online, compatible, and of `version` or later.
bool compatibleBackendAtLeast(const backendclient::ConnectionView& v, std::string_view version);
bool canKeepBackendForGUIHandoff(const backendclient::ConnectionView& v, const serviceinstall::Snapshot& s,
                                 std::string_view version);
// Online, compatible and reporting exactly `version`.
bool exactVersion(const backendclient::ConnectionView& v, std::string_view version);

}  // namespace nbr::frontend
