#pragma once

// The Linux side of the service manager: the systemd service's installation status, read from
// files alone, and install, uninstall and restart by running the installer as root through
// pkexec.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "serviceinstall/linuxadapter/resource_dir.h"
#include "serviceinstall/linuxadapter/runner.h"
#include "serviceinstall/linuxadapter/staging.h"
#include "serviceinstall/linuxhelper/location_facts.h"
#include "serviceinstall/manager/actions.h"
#include "serviceinstall/manager/snapshot.h"
#include "serviceinstall/systemdunit/unit.h"

namespace nbr::linuxadapter {

inline constexpr std::string_view ManagerName = "systemd / polkit";

struct AdapterConfig {
  std::string version;  // of the resource bundle the program ships
  uid_t uid = 0;
  std::string resourceDir;
  std::string pkexecPath;  // empty: no polkit
  // The user's configuration folder, handed to an install so that the daemon writes the token
  // where the program reads it; empty: ~/.config.
  std::string configHome;
  std::string unitDirectory = std::string(systemdunit::UnitDirectory);
  // The only installer a terminal command ever names.
  std::string managedInstallerPath = std::string(ManagedInstallerPath);
  // Prepended to the version folder a unit names before it is examined; tests point it into a
  // scratch folder.
  std::string installRoot;
  linuxhelper::FactSources facts;
  CommandRunner runCommand;        // DefaultRunner(ProcessEnvironment()) when empty
  std::shared_ptr<Stager> stager;  // CopyStager when empty
};

// The running program's configuration: its real uid, the resource folder found beside its
// executable (or its AppImage), pkexec from PATH and $XDG_CONFIG_HOME where it is not ~/.config.
AdapterConfig SystemConfig(std::string version);

class LinuxAdapter {
 public:
  explicit LinuxAdapter(AdapterConfig config);

  serviceinstall::Snapshot Status(const common::ContextPtr& ctx) const;
  serviceinstall::ActionResult Install(const common::ContextPtr& ctx) const;
  serviceinstall::ActionResult InstallWithOptions(const common::ContextPtr& ctx,
                                                  const serviceinstall::InstallOptions& options) const;
  serviceinstall::ActionResult Uninstall(const common::ContextPtr& ctx) const;
  serviceinstall::ActionResult Restart(const common::ContextPtr& ctx) const;
  serviceinstall::ActionResult OpenApprovalSettings(const common::ContextPtr& ctx) const;
  serviceinstall::TerminalCommandResult TerminalCommand(std::string_view action,
                                                        const serviceinstall::InstallOptions& options) const;

  const std::string& helperPath() const { return helperPath_; }
  const std::string& unitPath() const { return unitPath_; }

 private:
  common::Status runInstaller(const common::ContextPtr& ctx, const std::vector<std::string>& args) const;
  bool helperIsManaged() const;
  // The resource folder resolved without links, when it, every folder above it and its files are
  // root's alone.
  std::optional<std::string> rootOwnedResourceDir() const;

  AdapterConfig config_;
  std::string helperPath_;
  std::string daemonPath_;
  std::string unitPath_;
};

}  // namespace nbr::linuxadapter
