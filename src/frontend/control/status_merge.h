#pragma once

// Combining the daemon's view with what the program itself knows: the background service's
// installation, the session-only daemon and a running backend handoff.

#include <optional>
#include <string>

#include "backendclient/status_records.h"
#include "frontend/control/backend_handoff.h"
#include "serviceinstall/manager/snapshot.h"

namespace nbr::frontend {

using backendclient::ConnectionView;

// The view for a control client that could not be configured.
ConnectionView repairRequiredView();

// An online daemon of another version than ours needs a handoff.
void markVersionMismatch(ConnectionView& view, const std::string& ownVersion);
// An unreachable daemon after the session-only daemon failed to start.
void markTransientFailure(ConnectionView& view, const std::string& startError);

ConnectionView mergeServiceStatusForPlatform(const std::string& platform, ConnectionView view,
                                             const serviceinstall::Snapshot& snapshot);

// The handoff's part of the view.
struct HandoffView {
  bool running = false;
  std::string message;
  HandoffOperation operation;
};
void applyHandoff(ConnectionView& view, const HandoffView& handoff);
// What a running handoff without a message of its own says about its phase.
std::string handoffPhaseMessage(const std::string& phase);

}  // namespace nbr::frontend
