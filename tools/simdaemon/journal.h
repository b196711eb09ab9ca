#pragma once

// The requests the simulated daemon received, in arrival order. An entry is recorded when its
// request has been read and gets its status when the answer is sent. Thread-safe.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "sim_daemon.h"

namespace nbr::simdaemon {

class Journal {
 public:
  // Keeps at most this many entries; the oldest are dropped first.
  static constexpr size_t kCapacity = 10000;

  // Records a request; the returned id names it for `answered`.
  uint64_t record(JournalEntry entry);
  void answered(uint64_t id, int status);
  std::vector<JournalEntry> entries() const;
  void clear();

 private:
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;
  std::deque<std::pair<uint64_t, JournalEntry>> entries_;
};

}  // namespace nbr::simdaemon
