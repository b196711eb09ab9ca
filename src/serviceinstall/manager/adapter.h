#pragma once

// What the service manager needs of a platform's service adapter. The required operations are
// pure; each optional capability answers nullopt (or false) where the platform lacks it, and the
// manager asks at the time of every call.

#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "serviceinstall/manager/actions.h"
#include "serviceinstall/manager/snapshot.h"

namespace nbr::serviceinstall {

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual Snapshot Status(const common::ContextPtr& ctx) = 0;
  virtual ActionResult Install(const common::ContextPtr& ctx) = 0;
  virtual ActionResult Uninstall(const common::ContextPtr& ctx) = 0;
  virtual ActionResult Restart(const common::ContextPtr& ctx) = 0;
  virtual ActionResult OpenApprovalSettings(const common::ContextPtr& ctx) = 0;

  virtual std::optional<ActionResult> InstallWithOptions(const common::ContextPtr&, const InstallOptions&) {
    return std::nullopt;
  }
  virtual std::optional<TerminalCommandResult> TerminalCommand(std::string_view /*action*/, const InstallOptions&) {
    return std::nullopt;
  }
  virtual std::optional<StartupDelayResult> SetStartupDelay(const common::ContextPtr&, int64_t /*seconds*/) {
    return std::nullopt;
  }
  // Starts the installed service without asking for authorisation.
  virtual std::optional<common::Status> StartInstalled(const common::ContextPtr&) { return std::nullopt; }
  // Whether the installation can change without this program's actions, so no status is cached.
  virtual bool StatusCanChangeExternally() { return false; }
};

}  // namespace nbr::serviceinstall
