#pragma once

// Cancellation for every blocking call: a context ends when it is cancelled, when its deadline
// passes or when its parent ends, and it remembers why. Callbacks registered with `onDone` run
// once when it ends (closing a socket, aborting a transfer).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace nbr::common {

using Clock = std::chrono::steady_clock;

class Context;
struct ContextExpiry;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Unregisters its callback when destroyed (unless the callback already ran).
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }
    void release();

   private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // A context that never ends.
  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();

  void cancel();
  bool done() const;
  // Why the context ended: a Canceled or DeadlineExceeded error; empty while it runs.
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left until the deadline, when there is one (never negative).
  std::optional<Clock::duration> remaining() const;

  // Runs `fn` once when the context ends, at once (on this thread) if it already has.
  [[nodiscard]] Registration onDone(std::function<void()> fn);
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  friend struct ContextExpiry;
  void end(Error why);
  void unregister(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  bool neverEnds_ = false;
  Error why_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextId_ = 1;
  uint64_t timerId_ = 0;
  Registration parentRegistration_;
};

}  // namespace nbr::common
