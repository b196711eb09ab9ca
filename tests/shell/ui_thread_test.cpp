/*
 * Checks how worker threads hand work to the thread that runs GLib's default main context. The
 * test thread takes that role with adoptUiThread, and a worker's closures run only while it
 * iterates the context. postToUi returns without waiting, whereas runOnUi blocks until the work
 * has run or the queue is closed. The tests share one queue, so each reopens it first.
 */
#include "shell/ui_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nbr::shell {
namespace {

// Runs the default main context on this thread until `done` holds.
void spin(const std::function<bool()>& done) {
  while (!done()) {
    // Iterates without blocking, so that done is checked again even when another thread changes it
    // without waking the context.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(UiThread, WorkersHandOverInOrderAndWait) {
  adoptUiThread();
  reopenUiQueue();
  // Needs no lock, because only closures on the interface thread add to it and it is read after
  // they have run.
  std::vector<int> order;
  std::atomic<int> finished{0};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) postToUi([&order, i] { order.push_back(i); });
    bool ran = runOnUi([&] {
      EXPECT_TRUE(onUiThread());
      order.push_back(100);
    });
    EXPECT_TRUE(ran);
    finished = 1;
  });
  spin([&] { return finished.load() == 1; });
  worker.join();
  ASSERT_EQ(order.size(), 101u);
  // The posted items hold 0 to 99 and the runOnUi item holds 100, so values equal to their index
  // prove that both kinds keep one common order.
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  // On the interface thread itself the work runs inline.
  bool inline_ = false;
  EXPECT_TRUE(runOnUi([&] { inline_ = true; }));
  EXPECT_TRUE(inline_);
}

TEST(UiThread, ClosingReleasesWaitersAndDropsWork) {
  adoptUiThread();
  reopenUiQueue();
  std::atomic<bool> started{false}, returned{false}, ran{false};
  bool result = true;
  std::thread worker([&] {
    started = true;
    result = runOnUi([&] { ran = true; });
    returned = true;
  });
  while (!started) std::this_thread::yield();
  // Gives the worker time to start waiting in runOnUi. If it is slower, it meets a closed queue,
  // and the same results are expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  closeUiQueue();  // the loop is not iterated: the waiter must still come back
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
  std::thread late([&] { EXPECT_FALSE(runOnUi([&] { ran = true; })); });
  late.join();
  // Runs whatever the context still holds, so that work which was kept and not dropped would set
  // ran now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
  reopenUiQueue();
}

TEST(UiThread, WorkForAGoneReceiverIsSkipped) {
  adoptUiThread();
  reopenUiQueue();
  auto alive = std::make_shared<int>(1);
  auto gone = std::make_shared<int>(2);
  std::vector<int> seen;
  postToUi(std::weak_ptr<int>(alive), [&](int& v) { seen.push_back(v); });
  postToUi(std::weak_ptr<int>(gone), [&](int& v) { seen.push_back(v); });
  // Released after posting but before the context is iterated, so the receiver has to be checked
  // when the work runs and not when it is posted.
  gone.reset();
  bool done = false;
  postToUi([&] { done = true; });
  spin([&] { return done; });
  EXPECT_EQ(seen, (std::vector<int>{1}));
}

}  // namespace
}  // namespace nbr::shell
