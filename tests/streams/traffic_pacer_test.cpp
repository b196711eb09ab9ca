/*
 * Feeds one pacer a fixed sequence of counter readings at computed times, without sleeping, and
 * checks which are let through; each step depends on what earlier ones left in the pacer.
 */
#include "frontend/streams/traffic_pacer.h"

#include <gtest/gtest.h>

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;

backendclient::ConnectionStreamEvent totals(uint64_t generation, uint64_t up, uint64_t down) {
  backendclient::ConnectionStreamEvent e;
  e.type = "update";
  e.trafficGeneration = generation;
  e.uploadTotalBytes = up;
  e.downloadTotalBytes = down;
  return e;
}

TEST(ConnectionTrafficPacer, OnlyChangedCountersAtMostOncePerInterval) {
  ConnectionTrafficPacer pacer(1s, {1, 100, 200});
  const auto t0 = common::Clock::now();
  struct Step {
    const char* name;
    std::chrono::nanoseconds at;
    backendclient::ConnectionStreamEvent event;
    bool emit;
  };
  // The reading 102 is refused 1 ns short of the interval and passes at 1s, so a refusal must not
  // record it as sent. The unchanged reading at 5s must not restart the interval either, or the
  // new generation at that same instant would be held back.
  const Step steps[] = {
      {"what the page already has", 0ns, totals(1, 100, 200), false},
      {"first change", 0ns, totals(1, 101, 200), true},
      {"change within the interval", 999'999'999ns, totals(1, 102, 200), false},
      {"change a full interval later", 1s, totals(1, 102, 200), true},
      {"unchanged much later", 5s, totals(1, 102, 200), false},
      {"new generation only", 5s, totals(2, 102, 200), true},
      {"download only", 6s, totals(2, 102, 201), true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(pacer.shouldEmit(t0 + s.at, s.event), s.emit);
  }
}

}  // namespace
}  // namespace nbr::frontend
