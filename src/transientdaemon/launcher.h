#pragma once

// Starts the session-only daemon as root through pkexec: from the resource bundle when nobody but
// root can change it, else through the installer of a verified private copy, which copies the
// daemon's files into a folder of root's own and runs the daemon from there.

#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backendclient/config.h"
#include "common/error.h"
#include "privilegedstage/copy.h"
#include "serviceinstall/linuxadapter/staging.h"
#include "transientdaemon/process.h"

namespace nbr::transientdaemon {

// The installer, then the daemon's files, in copy order.
inline constexpr auto StagingEntries = linuxadapter::StagingEntries;

// The bundle files the daemon needs; the manifest must list each.
inline constexpr std::array<std::string_view, 5> DaemonFiles = {"nimbarra.cli", "nimbarra.caddy", "NBR_rules.ini",
                                                                "iframe_api", "iframe_api.js"};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts one daemon process.
  virtual common::Result<std::unique_ptr<ChildProcess>> Start() = 0;
};

struct LauncherConfig {
  std::string descriptorPath;
  std::string credentialPath;
  std::string resourceDir;
  std::string pkexecPath;  // empty: none found
  std::string version;     // empty: the program's own
  uid_t uid = 0;           // the real user id allowed to connect
  std::vector<std::string> env;
  std::string tempRoot;  // empty: the system's temporary folder
  std::chrono::milliseconds abandonGrace = DefaultAbandonGrace;
};

class LinuxLauncher : public Launcher {
 public:
  explicit LinuxLauncher(LauncherConfig config) : config_(std::move(config)) {}
  common::Result<std::unique_ptr<ChildProcess>> Start() override;

  // The folder pkexec last ran a program from: the bundle itself (the daemon) or a staging copy
  // (the installer).
  const std::string& lastRunDir() const { return lastRunDir_; }

 private:
  LauncherConfig config_;
  std::string lastRunDir_;
};

// The folders looked in for the bundle, in order; `base` holds the running executable.
std::vector<std::string> BundleDirCandidates(std::string_view base);
// The first candidate holding nimbarra.cli as a regular file (not a link), cleaned; else `base`
// cleaned.
std::string ChooseBundleDir(std::string_view base, const std::vector<std::string>& candidates);

// The launcher of the program: the bundle found beside the running executable, pkexec from PATH,
// the real user id and the process environment without what would steer a root process.
LauncherConfig DefaultLauncherConfig(const backendclient::Config& client, const std::string& version);

}  // namespace nbr::transientdaemon
