/*
 * Ends contexts by cancellation, deadline or a parent's end, and every one of these paths meets in
 * Context::end, where the first reason wins. A child registers a callback with its parent through
 * onDone, so an end travels down the tree one callback at a time. Deadlines sit with a single
 * detached timer thread that holds only weak references. Callbacks and timer expiries run with no
 * mutex held, because they take context locks themselves.
 */
#include "common/context.h"

#include <thread>
#include <vector>

namespace nbr::common {
namespace {

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives to process exit
    return *timer;
  }

  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    entries_.emplace(id, Entry{when, std::move(ctx)});
    byTime_.emplace(when, id);
    cv_.notify_one();
    return id;
  }

  // An id whose deadline has already fired is no longer in entries_, so removing it does nothing.
  // Several ids can share one time, hence the search through the equal range for the one that
  // matches.
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    auto range = byTime_.equal_range(it->second.when);
    for (auto t = range.first; t != range.second; ++t) {
      if (t->second == id) {
        byTime_.erase(t);
        break;
      }
    }
    entries_.erase(it);
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
  };

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  // Each id in byTime_ also has an entry in entries_, as both maps change together under mu_; the
  // lookup below relies on that.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      if (Clock::now() < first->first) {
        // A copy: the entry may be removed (and its node freed) while the lock is released.
        const Clock::time_point when = first->first;
        // A wake-up may mean an earlier deadline was added or this one was removed, so the loop
        // looks at the first entry again.
        cv_.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->second;
      byTime_.erase(first);
      auto it = entries_.find(id);
      std::weak_ptr<Context> weak = std::move(it->second.ctx);
      entries_.erase(it);
      // Expiring takes the context's mutex, while withDeadline holds that mutex when it calls add;
      // keeping mu_ here could deadlock. Dropping the last reference also runs ~Context, which
      // calls remove and needs mu_.
      lock.unlock();
      if (auto ctx = weak.lock()) expire(*ctx);
      lock.lock();
    }
  }

  static void expire(Context& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::multimap<Clock::time_point, uint64_t> byTime_;
};

}  // namespace

// The timer ends a context with the deadline reason through this friend of Context.
struct ContextExpiry {
  static void expire(Context& ctx);
};

namespace {
void DeadlineTimer::expire(Context& ctx) { ContextExpiry::expire(ctx); }
}  // namespace

// Drops this object's own callback first, then zeroes the other's id so that only one of the two
// unregisters.
Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::release() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

ContextPtr Context::background() {
  static ContextPtr root = [] {
    auto ctx = std::make_shared<Context>(Private{});
    ctx->neverEnds_ = true;
    return ctx;
  }();
  return root;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->deadline_ = parent->deadline_;
  std::weak_ptr<Context> weak = ctx;
  // Both captures are weak: the parent's callback map does not keep the child alive, and the
  // parent holds no reference to itself. If the parent has already ended, the callback runs inside
  // this call and the child is returned ended.
  ctx->parentRegistration_ = parent->onDone([weak, parent = std::weak_ptr<Context>(parent)] {
    auto child = weak.lock();
    auto p = parent.lock();
    if (child && p) {
      if (auto why = p->err()) child->end(*why);
    }
  });
  return ctx;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto ctx = withCancel(parent);
  if (ctx->deadline_ && *ctx->deadline_ <= deadline) return ctx;  // the parent ends first
  ctx->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    ctx->end(Error::deadlineExceeded());
    return ctx;
  }
  // Holding the mutex across add means an expiry cannot get through end before timerId_ is stored.
  // A context that its parent has ended meanwhile gets no timer.
  std::lock_guard lock(ctx->mu_);
  if (!ctx->ended_) ctx->timerId_ = DeadlineTimer::instance().add(deadline, ctx);
  return ctx;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (timerId_ != 0) DeadlineTimer::instance().remove(timerId_);
}

void ContextExpiry::expire(Context& ctx) { ctx.end(Error::deadlineExceeded()); }

// Later calls return early, so a deadline that fires after a cancel leaves the reason as canceled.
void Context::end(Error why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (ended_ || neverEnds_) return;
    ended_ = true;
    why_ = std::move(why);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  parentRegistration_.release();
  // The map was swapped out under the lock, so a callback may call err or onDone on this context
  // without deadlocking. They run in registration order, since ids only grow.
  for (auto& [id, fn] : callbacks) fn();
}

void Context::cancel() { end(Error::canceled()); }

bool Context::done() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  if (!ended_) return std::nullopt;
  return why_;
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

// On a context that never ends, the callback is dropped and the registration is empty.
Context::Registration Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (neverEnds_) return {};
    if (!ended_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

// Once end has taken the map, the id is no longer here and the erase does nothing.
void Context::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

// The predicate absorbs spurious wake-ups, and a context that has already ended returns true
// without waiting.
bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ended_; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ended_; });
}

}  // namespace nbr::common
