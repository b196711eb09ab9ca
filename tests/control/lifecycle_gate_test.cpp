#include "frontend/control/lifecycle_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace nbr::frontend {
namespace {

// The tray looks every 2 s whether an action runs; a user's action arriving at that instant must
// still be admitted. Many looks against many actions make a collision certain when looking takes
// the gate.
TEST(LifecycleGate, LookingNeverRefusesAnAction) {
  LifecycleGate gate;
  std::atomic<bool> done{false};
  std::atomic<long> looks{0};
  std::thread looker([&] {
    while (!done) {
      (void)gate.actionRunning();
      ++looks;
    }
  });
  while (looks == 0) std::this_thread::yield();
  // Both sides go on for a long stretch together, whatever the scheduler does.
  const long before = looks;
  long attempts = 0, refused = 0;
  while (attempts < 100000 || looks - before < 2000000) {
    auto admitted = gate.beginLifecycleAction();
    if (!admitted) ++refused;
    ++attempts;
  }
  done = true;
  looker.join();
  EXPECT_EQ(refused, 0);
}

TEST(LifecycleGate, ReportsTheRunningActionAndRefusesASecond) {
  LifecycleGate gate;
  EXPECT_FALSE(gate.actionRunning());
  {
    auto first = gate.beginLifecycleAction();
    ASSERT_TRUE(first);
    EXPECT_TRUE(gate.actionRunning());
    EXPECT_FALSE(gate.beginLifecycleAction());
    auto moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(gate.actionRunning()) << "a moved admission still holds the gate";
  }
  EXPECT_FALSE(gate.actionRunning());
  EXPECT_TRUE(gate.beginLifecycleAction());
}

// Quitting while an action runs: the gate closes at once and says when that action has ended.
TEST(LifecycleGate, CloseWhenIdleWaitsForTheRunningAction) {
  LifecycleGate idle;
  bool called = false;
  EXPECT_FALSE(idle.closeWhenIdle([&] { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(idle.beginLifecycleAction()) << "closed";

  LifecycleGate gate;
  std::promise<void> release;
  std::promise<void> admitted;
  std::thread action([&] {
    auto admission = gate.beginLifecycleAction();
    admitted.set_value();
    release.get_future().wait();
  });
  admitted.get_future().wait();
  std::promise<std::thread::id> ended;
  ASSERT_TRUE(gate.closeWhenIdle([&] { ended.set_value(std::this_thread::get_id()); }));
  EXPECT_TRUE(gate.closing());
  EXPECT_FALSE(gate.beginLifecycleAction());
  auto endedOn = ended.get_future();
  EXPECT_EQ(endedOn.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const std::thread::id actionThread = action.get_id();
  release.set_value();
  EXPECT_EQ(endedOn.get(), actionThread);
  action.join();
  EXPECT_FALSE(gate.actionRunning());
}

}  // namespace
}  // namespace nbr::frontend
