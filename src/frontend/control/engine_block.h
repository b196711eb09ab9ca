#pragma once

// Why the network service may not be started or reloaded right now, and how a failed start
// check reads.

#include <string>

#include "backendclient/operation_records.h"
#include "backendclient/status_records.h"
#include "serviceinstall/manager/snapshot.h"

namespace nbr::frontend {

struct EngineBlock {
  std::string errorCode;  // empty: the action may proceed
  std::string message;
  explicit operator bool() const { return !errorCode.empty(); }
};

EngineBlock linuxEngineActionBlock(const std::string& platform, const std::string& action,
                                   const std::string& ownVersion, bool handoffRunning,
                                   const serviceinstall::Snapshot& snapshot, const backendclient::ConnectionView& view);

std::string formatPreflightFailure(const backendclient::TrialResult& trial);

}  // namespace nbr::frontend
