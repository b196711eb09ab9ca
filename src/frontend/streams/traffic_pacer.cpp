/*
 * Tests an event's counters for a change first, then the elapsed interval.
 */
#include "frontend/streams/traffic_pacer.h"

namespace nbr::frontend {

bool ConnectionTrafficPacer::shouldEmit(common::Clock::time_point now,
                                        const backendclient::ConnectionStreamEvent& event) {
  Counters counters{event.trafficGeneration, event.uploadTotalBytes, event.downloadTotalBytes};
  if (counters == last_) return false;
  // A refusal leaves last_ alone, so the same counters can still pass later.
  if (lastEmitted_ && now - *lastEmitted_ < interval_) return false;
  lastEmitted_ = now;
  last_ = counters;
  return true;
}

}  // namespace nbr::frontend
