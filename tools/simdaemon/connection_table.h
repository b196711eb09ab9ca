#pragma once

// The table of forwarded sessions: active ones, recently finished ones (newest first), traffic
// totals, and a change log with cursors for the stream. A new epoch starts a new table and
// invalidates every cursor. Sessions are kept as their JSON text for cheap snapshots. Thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nbr::simdaemon {

struct ForwardSession {
  std::string id;
  std::string kind = "https";
  std::string state = "active";
  std::string hostname;
  std::string target;
  std::vector<std::pair<std::string, std::string>> matchedRules;  // id, title
  std::string sourceAddress;
  std::string startedAt;
  std::string endedAt;
  uint64_t uploadBytes = 0;
  uint64_t downloadBytes = 0;
  uint64_t uploadBytesPerSecond = 0;
  uint64_t downloadBytesPerSecond = 0;

  std::string toJson() const;
};

class ConnectionTable {
 public:
  static constexpr size_t kRecentLimit = 200;
  static constexpr size_t kChangeLogLimit = 100000;

  struct Totals {
    std::string epoch;
    uint64_t trafficGeneration = 0;
    uint64_t uploadTotalBytes = 0;
    uint64_t downloadTotalBytes = 0;
    uint64_t cursor = 0;
    size_t activeCount = 0;
    size_t recentCount = 0;
    uint64_t untrackedActive = 0;
  };

  struct Delta {
    Totals totals;
    bool epochChanged = false;  // the table's epoch is not the one asked about
    bool gap = false;           // changes after `after` are no longer held
    uint64_t earliestCursor = 0;
    std::vector<std::string> upserts;  // session JSON texts, newest state of each
    std::vector<std::string> removed;  // session IDs
  };

  ConnectionTable();

  // Opens a session with a fresh ID unless `session.id` is set.
  std::string open(ForwardSession session);
  // Adds traffic to an active session; false when there is none with that ID.
  bool addTraffic(const std::string& id, uint64_t up, uint64_t down);
  // Closes an active session (it moves to the recent list); its JSON, or nullopt.
  std::optional<std::string> close(const std::string& id);
  // A new epoch: the table empties and cursors start again.
  void changeEpoch();
  void setUntrackedActive(uint64_t n);

  // The snapshot document as JSON text.
  std::string snapshotJson() const;
  // Changes after `after` in `epoch`, at most `maxChanges` of them.
  Delta since(const std::string& epoch, uint64_t after, size_t maxChanges) const;
  Totals totals() const;
  // IDs of the active sessions (for disconnect-all and the generator).
  std::vector<std::string> activeIds() const;
  size_t activeCount() const;

  // {"type":...,"epoch":...,totals...} members shared by every stream event, without braces.
  static std::string totalsMembers(const Totals& t);

 private:
  struct Change {
    uint64_t cursor;
    std::string id;
    bool removed;
  };
  Totals totalsLocked() const;
  void record(const std::string& id, bool removed);

  mutable std::mutex mu_;
  std::string epoch_;
  uint64_t epochNumber_ = 0;
  uint64_t trafficGeneration_ = 1;
  uint64_t uploadTotal_ = 0;
  uint64_t downloadTotal_ = 0;
  uint64_t cursor_ = 0;
  uint64_t nextId_ = 1;
  uint64_t untrackedActive_ = 0;
  std::map<std::string, ForwardSession> active_;
  std::deque<ForwardSession> recent_;  // newest first
  std::deque<Change> changes_;
};

}  // namespace nbr::simdaemon
