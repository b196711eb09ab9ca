#pragma once

// Probes that decide whether an install location is usable: ownership and writability of the
// install root, systemd's ability to execute from it, and the SELinux context restore.

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "serviceinstall/installlocation/location.h"

namespace nbr::linuxhelper {

// Every directory from / down to `path` (following links) is owned by root and not writable by
// group or others (privilegedstage::CheckRootOwnedPath).
common::Status CheckRootOwnedPath(const std::string& path);

// Creates, syncs, renames and removes a probe file in `dir`; leaves nothing behind.
common::Status ProbeDirectoryWritable(const std::string& dir);

common::Status SyncDirectory(const std::string& dir);

// Checks (and creates, when missing) one of the two fixed install roots.
common::Status ProbeInstallRoot(const std::string& root);

inline const std::vector<std::string> SystemdRunCandidates = {"/usr/bin/systemd-run", "/bin/systemd-run"};
inline const std::vector<std::string> RestoreconCandidates = {"/usr/sbin/restorecon", "/sbin/restorecon",
                                                              "/usr/bin/restorecon"};

// Runs `<executable> --version` as a transient systemd unit.
common::Status ProbeSystemdExec(const common::ContextPtr& ctx, const std::string& executable);

// Restores SELinux contexts under `path` unless SELinux is disabled or no trusted restorecon exists.
common::Status RestoreSELinuxContext(const common::ContextPtr& ctx, const std::string& path,
                                     const installlocation::SELinuxMode& mode);

// The unit name of one execution probe: "nbr-install-probe-<pid>-<nanoseconds in base 36>".
std::string ExecProbeUnitName(long pid, long long nanoseconds);

}  // namespace nbr::linuxhelper
