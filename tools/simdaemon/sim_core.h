#pragma once

// The state every connection of the simulated daemon shares.

#include "control_api.h"
#include "fault_set.h"
#include "journal.h"

namespace nbr::simdaemon {

struct SimCore {
  SimCore(std::string token, DaemonIdentity identity, EngineState engine)
      : api(std::move(token), std::move(identity), std::move(engine)) {}

  ControlApi api;
  FaultSet faults;
  Journal journal;
};

}  // namespace nbr::simdaemon
