#pragma once

// What a stream attempt hands to its forwarding loop: the daemon's events through a bounded
// queue (a slow page slows the reading of the stream instead of growing memory), the attempt's
// end, and one-slot wake-ups for visibility changes. The forwarding loop waits on all of them at
// once with a deadline for its timers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace nbr::frontend {

template <typename Event>
class StreamInbox {
 public:
  explicit StreamInbox(size_t capacity) : capacity_(capacity) {}

  // Empties the queue and forgets the last attempt's end. Only between attempts.
  void beginAttempt() {
    std::lock_guard lock(mu_);
    events_.clear();
    ended_.reset();
  }

  // Attempt side: waits for room, or fails with the context's reason once it ends.
  common::Status push(const Event& event, const common::Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() < capacity_ || ctx.done(); });
    if (auto why = ctx.err()) return common::fail(*why);
    events_.push_back(event);
    cv_.notify_all();
    return {};
  }

  void finish(common::Status result) {
    std::lock_guard lock(mu_);
    ended_ = std::move(result);
    cv_.notify_all();
  }

  // Posts a wake-up; a second one before it is taken is dropped.
  void postPace() {
    std::lock_guard lock(mu_);
    pace_ = true;
    cv_.notify_all();
  }

  // Makes every waiter look again (a context ended).
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  struct Taken {
    std::vector<Event> events;
    bool pace = false;
    std::optional<common::Status> ended;  // set once the attempt has ended and its events are taken
  };

  // Waits until something arrived, `stop` says so or `until` passes, then takes everything.
  Taken wait(common::Clock::time_point until, const std::function<bool()>& stop) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return !events_.empty() || pace_ || ended_ || stop(); });
    Taken taken;
    taken.events.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    taken.pace = std::exchange(pace_, false);
    if (ended_) taken.ended = std::exchange(ended_, std::nullopt);
    cv_.notify_all();
    return taken;
  }

  // Takes whatever is queued without waiting.
  Taken drain() {
    return wait(common::Clock::time_point::min(), [] { return true; });
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool pace_ = false;
  std::optional<common::Status> ended_;
};

}  // namespace nbr::frontend
