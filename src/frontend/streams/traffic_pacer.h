#pragma once

// Decides when the traffic totals go to the page: only when a counter changed since the last
// record sent, and at most once per interval.

#include <chrono>
#include <cstdint>
#include <optional>

#include "backendclient/stream_records.h"
#include "common/context.h"

namespace nbr::frontend {

class ConnectionTrafficPacer {
 public:
  struct Counters {
    uint64_t trafficGeneration = 0;
    uint64_t uploadTotalBytes = 0;
    uint64_t downloadTotalBytes = 0;
    bool operator==(const Counters&) const = default;
  };

  // `last` are the counters the page already has.
  ConnectionTrafficPacer(std::chrono::nanoseconds interval, Counters last) : interval_(interval), last_(last) {}

  // True when a record with the event's counters should be sent now; then remembers them.
  bool shouldEmit(common::Clock::time_point now, const backendclient::ConnectionStreamEvent& event);

 private:
  std::chrono::nanoseconds interval_;
  Counters last_;
  std::optional<common::Clock::time_point> lastEmitted_;
};

}  // namespace nbr::frontend
