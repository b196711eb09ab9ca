#pragma once

// The program's copy of the daemon's session table: open sessions by ID, finished ones newest
// first (at most 1000), and the table's epoch, cursor, counts and traffic counters. Not
// thread-safe; the connection bridge guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "backendclient/stream_records.h"
#include "frontend/streams/connection_batch.h"

namespace nbr::frontend {

class ConnectionMirror {
 public:
  static constexpr size_t kRecentCap = 1000;

  // Replaces the whole table; of two open sessions with one ID the later wins.
  void replace(const backendclient::ConnectionSnapshot& snapshot);
  // Applies one change of the mirrored epoch that is newer than the last; false when ignored.
  bool apply(const backendclient::ConnectionStreamEvent& event);

  // The table as a reset batch (without state or message): open sessions, then finished ones.
  ConnectionBatch resetBatch() const;
  // A batch without sessions, carrying the table's epoch, cursor, counters and counts.
  ConnectionBatch stateBatch() const;

  const std::string& epoch() const { return epoch_; }
  uint64_t cursor() const { return cursor_; }
  size_t openSessions() const { return active_.size(); }
  size_t finishedSessions() const { return recent_.size(); }

 private:
  void dropFinished(const std::string& id);

  std::unordered_map<std::string, backendclient::ForwardConnection> active_;
  std::deque<backendclient::ForwardConnection> recent_;
  std::string epoch_;
  uint64_t cursor_ = 0;
  uint64_t trafficGeneration_ = 0;
  uint64_t uploadTotalBytes_ = 0;
  uint64_t downloadTotalBytes_ = 0;
  int64_t activeCount_ = 0;
  int64_t recentCount_ = 0;
  int64_t untrackedActive_ = 0;
};

}  // namespace nbr::frontend
