#pragma once

// Knowing that a freshly (re)started daemon is the new one: wait until its control descriptor
// has been replaced since before the start, then ask its status until it answers online with
// the expected version.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace nbr::readiness {

// The part of a status query the probe decides on.
struct StatusView {
  bool online = false;
  bool compatible = false;
  std::string daemonVersion;
  std::string message;
};

using StatusFunc = std::function<StatusView(const common::ContextPtr& ctx, const std::string& policy)>;

inline constexpr std::chrono::milliseconds DefaultInterval{200};

struct Snapshot {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string sha256;
};

// The descriptor file's identity and digest; a missing file is an error that `isNotExist` sees.
common::Result<Snapshot> TakeSnapshot(const std::string& path);

struct Probe {
  std::string descriptorPath;
  std::string policy = "tcp";
  std::chrono::milliseconds interval = DefaultInterval;
  StatusFunc status;

  common::Result<Snapshot> Capture() const;
  common::Status Wait(const common::ContextPtr& ctx, const std::string& expectedVersion, const Snapshot& before) const;
};

}  // namespace nbr::readiness
