#pragma once

// The one object through which the program inspects and changes the background service's
// installation. It lets one maintenance action run at a time, reports a provisional snapshot
// while it runs, and caches the adapter's status between actions (computing one reads the unit
// and hashes the resource bundle). Safe to call from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "serviceinstall/manager/actions.h"
#include "serviceinstall/manager/adapter.h"
#include "serviceinstall/manager/snapshot.h"

namespace nbr::serviceinstall {

inline constexpr std::string_view FallbackVersion = "15.0.0-alpha.1";
inline constexpr std::string_view UnsupportedManagerName = "unsupported";

// The location mode an install asks for: trimmed, empty is "auto"; anything else but the three
// modes is refused.
common::Result<std::string> NormalizeInstallOptions(std::string_view mode);

class Manager {
 public:
  // Without an adapter every call answers that the platform is unsupported.
  explicit Manager(std::shared_ptr<Adapter> adapter);

  Snapshot Status(const common::ContextPtr& ctx);
  ActionResult Install(const common::ContextPtr& ctx, const InstallOptions& options);
  ActionResult Uninstall(const common::ContextPtr& ctx);
  ActionResult Restart(const common::ContextPtr& ctx);
  TerminalCommandResult TerminalCommand(std::string_view action, const InstallOptions& options);
  ActionResult OpenApprovalSettings(const common::ContextPtr& ctx);
  StartupDelayResult SetStartupDelay(const common::ContextPtr& ctx, int64_t seconds);
  common::Status StartInstalled(const common::ContextPtr& ctx);
  // Forgets the cached status: the installation may have changed outside the program (a
  // terminal command run by the user); the next Status reads it again.
  void DropCachedStatus();

 private:
  // The early result when another action runs; otherwise the action is now the active one.
  std::optional<ActionResult> beginAction(const common::ContextPtr& ctx, std::string_view action);
  void finishAction();
  template <typename Run>
  ActionResult runAction(const common::ContextPtr& ctx, std::string_view action, Run run);

  std::shared_ptr<Adapter> adapter_;
  std::mutex mu_;
  std::optional<Snapshot> active_;
  std::optional<Snapshot> cached_;
};

// The provisional snapshot shown while `action` runs over the installation `s`.
Snapshot ProvisionalSnapshot(std::string_view action, const Snapshot& s);

}  // namespace nbr::serviceinstall
