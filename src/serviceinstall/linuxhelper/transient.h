#pragma once

// The session-only daemon as root runs it. The user's staging copy is read once, while its files
// are copied into a folder only root can change and hashed against the verified manifest; the
// daemon runs from that copy, which is removed when it ends. Nothing the user can write is run
// or read for the daemon's life.

#include <sys/types.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "serviceinstall/linuxhelper/request.h"

namespace nbr::linuxhelper {

// Where the copies go, in order: /run, and where /run is mounted noexec (as initramfs leaves it
// on many systems) a folder beside the installed versions.
inline const std::array<std::string, 2> TransientCopyRoots = {"/run/nbr-transient", "/var/lib/Nimbarra/transient"};

// A fresh folder "<uid>-XXXXXX" (mode 0700) under the first root that can run programs. Each
// root is created (0755) when missing and must be a folder that root alone can change, as must
// every folder above it.
common::Result<std::string> MakeTransientFolder(std::span<const std::string> roots, int64_t uid);

// Verifies the bundle in `sourceDir` against `version`, then copies the daemon's files and the
// manifest into `targetDir`, each held to the identity and digest that were verified.
common::Status CopyDaemonFiles(const std::string& sourceDir, const std::string& version, const std::string& targetDir);

// The daemon's command line when its files are in `folder`.
std::vector<std::string> TransientDaemonCommand(const std::string& folder, int64_t uid, const std::string& runtimeDir,
                                                const std::string& credentialPath);

// Runs `argv` with this process's environment and waits for it to end, passing on SIGTERM, SIGINT
// and SIGHUP. Returns the wait status.
common::Result<int> RunUntilEnd(const std::vector<std::string>& argv);

// The whole transient request for a validated `request` of `user`: the daemon's wait status.
common::Result<int> RunTransientDaemon(const Request& request, const LocalUser& user, const std::string& version);

}  // namespace nbr::linuxhelper
