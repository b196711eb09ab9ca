#pragma once

// The privileged operations: install (with location fallback), restart and uninstall of one
// user's daemon service, each an all-or-nothing step where the Parts say so.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/version.h"
#include "serviceinstall/installlocation/location.h"
#include "serviceinstall/linuxhelper/request.h"
#include "serviceinstall/linuxhelper/system_tools.h"
#include "serviceinstall/readiness/readiness.h"

namespace nbr::linuxhelper {

inline constexpr std::string_view InstallerVersion = kProductVersion;

// Builds the control client's status query for one user's descriptor and token.
using StatusClientFactory = std::function<readiness::StatusFunc(
    const std::string& descriptorPath, const std::string& credentialPath, std::chrono::milliseconds timeout)>;

struct InstallerOptions {
  // The folder holding the resources to install (the installer's own folder).
  std::string sourceDir;
  std::string version = std::string(InstallerVersion);
  SystemctlRunner systemctl = DefaultSystemctl();
  StatusClientFactory statusClient;
  // The user's configuration folder an install gives the daemon for the token; empty: ~/.config.
  std::string configHome;
  std::chrono::milliseconds requestTimeout{1000};
  std::chrono::milliseconds readinessTimeout{10000};
  std::chrono::milliseconds readinessInterval{200};
  std::chrono::milliseconds rollbackTimeout{15000};
  // Where other users' units are looked for before a version folder is removed.
  std::string unitDirectory = "/etc/systemd/system";
  // The owner the folder holding the version folders must have before anything in it is
  // removed; tests, which cannot own files as root, use their own uid.
  uid_t versionsOwner = 0;
};

// The folder of the running executable.
common::Result<std::string> ExecutableDirectory();

class Installer {
 public:
  explicit Installer(InstallerOptions options) : o_(std::move(options)) {}

  // The outer loop: plans in candidate order, falling back between locations in "auto".
  common::Status Install(const common::ContextPtr& ctx, const LocalUser& user, const std::string& mode);
  common::Status InstallWithPlan(const common::ContextPtr& ctx, const LocalUser& user,
                                 const installlocation::Plan& plan);
  common::Status Restart(const common::ContextPtr& ctx, const LocalUser& user);
  common::Status Uninstall(const common::ContextPtr& ctx, const LocalUser& user);

  // Removes the six known files of a version folder and the empty folders above them. The
  // folder is kept while another user's unit runs from it; nothing is removed unless the folder
  // holding the version folders is owned by `versionsOwner` and writable by nobody else.
  common::Status RemoveInstalledVersion(const std::string& executablePath, const std::string& ownUnitPath);

  common::Result<std::vector<installlocation::Plan>> BuildPlans(const std::string& mode, const std::string& unitPath);

 private:
  // The readiness probe of the user's daemon, which writes its token at `tokenPath`; its status
  // query reads the user's files with the user's rights.
  readiness::Probe makeProbe(const LocalUser& user, const std::string& tokenPath) const;
  // Another unit than `ownUnitPath` names an executable in the same version folder.
  bool versionInUseByOtherUnit(const std::string& executablePath, const std::string& ownUnitPath) const;

  InstallerOptions o_;
};

}  // namespace nbr::linuxhelper
