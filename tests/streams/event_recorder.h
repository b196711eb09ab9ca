#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "frontend/streams/emit.h"

namespace nbr::testing {

// The page's side of the event bridge: records every event with the time it arrived.
class EventRecorder {
 public:
  struct Event {
    std::string name;
    common::Json payload;
    std::chrono::steady_clock::time_point at;
  };
  using Events = std::vector<Event>;

  // Takes the payload as text, as the stream bridges send it; text that is not JSON fails the test.
  frontend::EmitTextFn sink() {
    return [this](const std::string& name, std::string payloadJson) {
      auto payload = common::decodeValue(payloadJson);
      EXPECT_TRUE(payload) << name << ": " << payloadJson;
      std::lock_guard lock(mu_);
      events_.push_back({name, payload ? *payload : common::Json(), std::chrono::steady_clock::now()});
      cv_.notify_all();
    };
  }

  // Waits until `done` holds for the events so far; false on time-out.
  bool waitFor(const std::function<bool(const Events&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  Events named(const std::string& name) const {
    std::lock_guard lock(mu_);
    Events out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Events events_;
};

}  // namespace nbr::testing
