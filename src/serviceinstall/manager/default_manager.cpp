/*
 * Builds the service manager over the Linux adapter. A thin wrapper forwards the calls to a
 * LinuxAdapter it holds by value, and the factory settles the version, derives the adapter's
 * configuration from it and gives the wrapper to a new Manager.
 */
#include "serviceinstall/manager/default_manager.h"

#include "common/text.h"
#include "serviceinstall/linuxadapter/adapter.h"

namespace nbr::serviceinstall {
namespace {

// The Linux adapter as the manager sees it: location choices and terminal commands, nothing
// else optional.
class LinuxServiceAdapter : public Adapter {
 public:
  explicit LinuxServiceAdapter(linuxadapter::AdapterConfig config) : linux_(std::move(config)) {}

  // StatusCanChangeExternally keeps its base answer, false, so the manager may cache this snapshot
  // until an action or DropCachedStatus clears it.
  Snapshot Status(const common::ContextPtr& ctx) override { return linux_.Status(ctx); }
  ActionResult Install(const common::ContextPtr& ctx) override { return linux_.Install(ctx); }
  ActionResult Uninstall(const common::ContextPtr& ctx) override { return linux_.Uninstall(ctx); }
  ActionResult Restart(const common::ContextPtr& ctx) override { return linux_.Restart(ctx); }
  ActionResult OpenApprovalSettings(const common::ContextPtr& ctx) override { return linux_.OpenApprovalSettings(ctx); }
  std::optional<ActionResult> InstallWithOptions(const common::ContextPtr& ctx, const InstallOptions& o) override {
    return linux_.InstallWithOptions(ctx, o);
  }
  std::optional<TerminalCommandResult> TerminalCommand(std::string_view action, const InstallOptions& o) override {
    return linux_.TerminalCommand(action, o);
  }

 private:
  linuxadapter::LinuxAdapter linux_;
};

}  // namespace

std::shared_ptr<Manager> NewDefaultForVersion(std::string_view version) {
  std::string v(common::trimSpace(version));
  // A version of only blanks also ends up here, so SystemConfig is not handed an empty one.
  if (v.empty()) v = FallbackVersion;
  return std::make_shared<Manager>(std::make_shared<LinuxServiceAdapter>(linuxadapter::SystemConfig(v)));
}

}  // namespace nbr::serviceinstall
