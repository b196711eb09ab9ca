#pragma once

// Changes collected between two flushes of the connection bridge, coalesced by session ID: a
// session changed many times is sent once in its last state, and one removed after a change is
// sent only as removed.

#include <set>
#include <string>
#include <unordered_map>

#include "backendclient/stream_records.h"
#include "frontend/streams/connection_batch.h"

namespace nbr::frontend {

class PendingConnectionChanges {
 public:
  // Adds one daemon change (its sessions and removals) and marks the batch as changed.
  void add(const backendclient::ConnectionStreamEvent& event);
  // The same, taking the event's sessions instead of copying them.
  void add(backendclient::ConnectionStreamEvent&& event);
  // Something is pending: sessions, removals, or a change without either (counters only).
  bool pending() const { return changed_ || !upserts_.empty() || !removed_.empty(); }
  // Moves the collected sessions and removals into `batch` and starts over.
  void moveInto(ConnectionBatch& batch);

 private:
  std::unordered_map<std::string, backendclient::ForwardConnection> upserts_;
  std::set<std::string> removed_;
  bool changed_ = false;
};

}  // namespace nbr::frontend
