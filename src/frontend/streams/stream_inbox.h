#pragma once

// What a stream attempt hands to its forwarding loop: the daemon's events through a bounded
// queue (a slow page slows the reading of the stream instead of growing memory), the attempt's
// end, and one-slot wake-ups for visibility changes. The forwarding loop waits on all of them at
// once with a deadline for its timers.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace nbr::frontend {

template <typename Event>
class StreamInbox {
 public:
  // `urgent` names the events the forwarding loop must see at once; without it every event is.
  explicit StreamInbox(size_t capacity, std::function<bool(const Event&)> urgent = {})
      : capacity_(capacity), urgent_(std::move(urgent)) {}

  // Empties the queue and forgets the last attempt's end. Only between attempts.
  void beginAttempt() {
    std::lock_guard lock(mu_);
    events_.clear();
    ended_.reset();
    urgentQueued_ = false;
  }

  // Attempt side: waits for room, or fails with the context's reason once it ends.
  common::Status push(Event event, const common::Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() < capacity_ || ctx.done(); });
    if (auto why = ctx.err()) return common::fail(*why);
    events_.push_back(std::move(event));
    // Waking the forwarding loop for every event of a busy stream cost more than reading it.
    if (!urgent_ || urgent_(events_.back())) urgentQueued_ = true;
    if (urgentQueued_ || events_.size() >= wakeAt_) cv_.notify_all();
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

  // Waits until `wakeAt` events (or the queue's capacity, or an urgent one) arrived, `stop`
  // says so or `until` passes, then takes everything.
  Taken wait(common::Clock::time_point until, const std::function<bool()>& stop, size_t wakeAt = 1) {
    std::unique_lock lock(mu_);
    wakeAt_ = std::clamp<size_t>(wakeAt, 1, capacity_);
    cv_.wait_until(lock, until,
                   [&] { return events_.size() >= wakeAt_ || urgentQueued_ || pace_ || ended_ || stop(); });
    wakeAt_ = 1;
    urgentQueued_ = false;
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
  const std::function<bool(const Event&)> urgent_;
  size_t wakeAt_ = 1;  // queued events that wake the waiting forwarding loop
  bool urgentQueued_ = false;
  bool pace_ = false;
  std::optional<common::Status> ended_;
};

}  // namespace nbr::frontend
