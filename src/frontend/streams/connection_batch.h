/*
 * Defines two records that go to the page as JSON: one for changes to the session table and one
 * for traffic totals alone. A ConnectionBatch is either a whole table or a set of changes, told
 * apart by its reset flag, and carries the counters in both cases. The field tuples decide which
 * members are left out when empty.
 */
#pragma once

// The payloads of "nbr:connections" (also the answer of StartConnectionStream) and
// "nbr:traffic".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backendclient/stream_records.h"
#include "common/record.h"

namespace nbr::frontend {

struct ConnectionBatch {
  std::string state;
  bool reset = false;  // the batch carries the whole table, which replaces the page's copy
  std::string epoch;
  uint64_t trafficGeneration = 0;
  uint64_t uploadTotalBytes = 0;
  uint64_t downloadTotalBytes = 0;
  uint64_t cursor = 0;
  // The counts are the daemon's own figures and need not equal the number of sessions carried in
  // this batch.
  int64_t activeCount = 0;
  int64_t recentCount = 0;
  int64_t untrackedActive = 0;
  // In a reset batch these are the open sessions followed by the finished ones; otherwise just the
  // sessions changed since the last flush.
  std::vector<backendclient::ForwardConnection> upserts;
  std::vector<std::string> removed;
  std::string errorCode;
  std::string message;

  static constexpr auto jsonFields() {
    using R = ConnectionBatch;
    using common::jsonField;
    using common::Omit;
    // Numbers and flags are written even when zero or false, while empty lists and texts are left
    // out. The reset batch of an empty table thus has reset true and no upserts field, which the
    // reader must take as an empty list.
    return std::tuple{jsonField("state", &R::state),
                      jsonField("reset", &R::reset),
                      jsonField("epoch", &R::epoch, Omit::Empty),
                      jsonField("trafficGeneration", &R::trafficGeneration),
                      jsonField("uploadTotalBytes", &R::uploadTotalBytes),
                      jsonField("downloadTotalBytes", &R::downloadTotalBytes),
                      jsonField("cursor", &R::cursor),
                      jsonField("activeCount", &R::activeCount),
                      jsonField("recentCount", &R::recentCount),
                      jsonField("untrackedActive", &R::untrackedActive),
                      jsonField("upserts", &R::upserts, Omit::Empty),
                      jsonField("removed", &R::removed, Omit::Empty),
                      jsonField("errorCode", &R::errorCode, Omit::Empty),
                      jsonField("message", &R::message, Omit::Empty)};
  }
};
NBR_JSON_RECORD(ConnectionBatch)

// The daemon's traffic totals as last seen, with the time they were sent to the page.
struct TrafficTotals {
  std::string epoch;
  uint64_t cursor = 0;
  int64_t sampledAt = 0;  // milliseconds since the Unix epoch
  uint64_t trafficGeneration = 0;
  uint64_t uploadTotalBytes = 0;
  uint64_t downloadTotalBytes = 0;

  static constexpr auto jsonFields() {
    using R = TrafficTotals;
    using common::jsonField;
    // Nothing is omitted here, so a total of 0 still reaches the page as 0.
    return std::tuple{jsonField("epoch", &R::epoch),
                      jsonField("cursor", &R::cursor),
                      jsonField("sampledAt", &R::sampledAt),
                      jsonField("trafficGeneration", &R::trafficGeneration),
                      jsonField("uploadTotalBytes", &R::uploadTotalBytes),
                      jsonField("downloadTotalBytes", &R::downloadTotalBytes)};
  }
};
NBR_JSON_RECORD(TrafficTotals)

}  // namespace nbr::frontend
