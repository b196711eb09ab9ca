/*
 * Checks how contexts end, by cancel or by deadline, and which reason they then report. An end
 * passes from parent to child but not upwards, and the first reason stays. Waiters and onDone
 * callbacks are tested against such ends, also across threads.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nbr::common {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenButNotParents) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  // An hour cannot pass during the test, so the grandchild's end and its reason must come from the
  // cancelled child.
  auto grandchild = Context::withTimeout(child, 1h);
  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_TRUE(child->done());
  ASSERT_TRUE(grandchild->done());
  EXPECT_TRUE(isCanceled(*grandchild->err()));
  EXPECT_FALSE(Context::background()->done());
}

TEST(ContextTest, DeadlineEndsWithItsOwnReasonAndRunsCallbacksOnce) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  std::atomic<int> calls{0};
  // The registration must be kept in a variable: destroying it withdraws the callback.
  auto registration = ctx->onDone([&] { ++calls; });
  EXPECT_TRUE(ctx->waitFor(2s));
  // Callbacks run on the timer thread just after waiters are woken.
  for (int i = 0; i < 10000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ctx->cancel();  // already ended: the reason stays
  ASSERT_TRUE(ctx->err());
  EXPECT_TRUE(isDeadlineExceeded(*ctx->err()));
  EXPECT_FALSE(isCanceled(*ctx->err()));
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto parent = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  // The child asked for an hour but takes over the parent's time point exactly.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->waitFor(2s));
  EXPECT_TRUE(isDeadlineExceeded(*child->err()));
}

TEST(ContextTest, ReleasedRegistrationDoesNotRunAndLateRegistrationRunsAtOnce) {
  auto ctx = Context::withCancel(Context::background());
  bool early = false, late = false;
  {
    // This registration is gone at the closing brace, before the cancel.
    auto registration = ctx->onDone([&] { early = true; });
  }
  ctx->cancel();
  // The context has already ended, so the callback runs before onDone returns and `late` can be
  // read right away.
  auto registration = ctx->onDone([&] { late = true; });
  EXPECT_FALSE(early);
  EXPECT_TRUE(late);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  // There is no time limit here, so a lost wake-up shows as a hanging test.
  ctx->wait();
  canceller.join();
  EXPECT_TRUE(isCanceled(*ctx->err()));
}

}  // namespace
}  // namespace nbr::common
