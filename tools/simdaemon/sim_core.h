#pragma once

// The state every connection of the simulated daemon shares.

#include "control_api.h"
#include "fault_set.h"
#include "journal.h"
#include "traffic_generator.h"

namespace nbr::simdaemon {

struct SimCore {
  SimCore(std::string token, DaemonIdentity identity, bool engineRunning)
      : api(std::move(token), std::move(identity), engineRunning), generator(api.logs(), api.connections()) {}

  ControlApi api;
  FaultSet faults;
  Journal journal;
  TrafficGenerator generator;  // declared after `api`: stops before the tables it feeds go
  bool chunkPerLine = false;   // frame each stream line as a chunk of its own
};

}  // namespace nbr::simdaemon
