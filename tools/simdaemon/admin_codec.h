#pragma once

// JSON forms of the simulation's records for the admin socket.

#include "common/error.h"
#include "sim_daemon.h"

namespace nbr::simdaemon {

// Keys as in `Fault`; absent keys keep their defaults, unknown keys are refused.
common::Result<Fault> faultFromJson(const Json& value);
// {"transport", "method", "target", "headers": [[name, value], ...], "body", "status"}
Json journalEntryToJson(const JournalEntry& entry);

}  // namespace nbr::simdaemon
