#pragma once

// The control service as the tray sees it: the service item's state from the daemon's status,
// and a tray-started engine action followed to its end.

#include <chrono>
#include <string>
#include <string_view>

#include "backendclient/status_records.h"
#include "common/context.h"
#include "common/error.h"
#include "frontend/control/control_service.h"
#include "frontend/control/tray_state.h"

namespace nbr::frontend {

// The item for a status; `blocked`: a handoff or a lifecycle action runs, or the program closes.
TrayServiceState trayStateFor(const backendclient::ConnectionView& view, bool blocked, std::string_view version);

// Reads the status with the caller's deadline and hands it to the DNS-driver warning check.
TrayServiceState trayServiceStatus(ControlService& service, EngineNotifier* notifier, const common::ContextPtr& ctx);

struct TrayFollowTimings {
  std::chrono::milliseconds limit{130000};
  std::chrono::milliseconds poll{250};
};

common::Status runTrayServiceAction(ControlService& service, const common::ContextPtr& ctx, const std::string& action,
                                    TrayFollowTimings timings = {});

}  // namespace nbr::frontend
