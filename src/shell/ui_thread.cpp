#include "shell/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nbr::shell {
namespace {

std::atomic<std::thread::id> uiThread{};

// A single queue drained by one idle source keeps the order of posted work, and lets the
// closing side release everybody who waits.
struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;
  uint64_t epoch = 0;  // bumps at close so waiters of the old loop give up
  std::condition_variable cv;
};

Queue& queue() {
  static Queue q;
  return q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void adoptUiThread() { uiThread = std::this_thread::get_id(); }

bool onUiThread() { return uiThread.load() == std::this_thread::get_id(); }

void postToUi(std::function<void()> fn) {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  if (q.closed) return;
  q.items.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

bool runOnUi(const std::function<void()>& fn) {
  if (onUiThread()) {
    fn();
    return true;
  }
  Queue& q = queue();
  struct Wait {
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  uint64_t epoch;
  {
    std::lock_guard lock(q.mu);
    if (q.closed) return false;
    epoch = q.epoch;
  }
  postToUi([&fn, wait] {
    fn();
    Queue& q = queue();
    std::lock_guard lock(q.mu);
    wait->done = true;
    q.cv.notify_all();
  });
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return wait->done || q.closed || q.epoch != epoch; });
  return wait->done;
}

void closeUiQueue() {
  Queue& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(q.mu);
    q.closed = true;
    dropped.swap(q.items);
    ++q.epoch;
    q.cv.notify_all();
  }
  // Dropped work is destroyed outside the lock: its captures may post again.
  dropped.clear();
}

void reopenUiQueue() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  q.closed = false;
}

}  // namespace nbr::shell
