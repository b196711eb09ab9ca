/*
 * Runs the status refresh on one thread and each start or stop action on another, with the shared
 * state guarded by one mutex. An accepted click marks the controller busy, publishes a greyed
 * progress label and starts the action thread; when that ends, it wakes the refresh loop, which
 * reads and publishes the real state. The update hook has to be set before start, because it is
 * read without a lock.
 */
#include "frontend/tray/tray_controller.h"

namespace nbr::frontend {

namespace {
constexpr const char* kChangedMessage = "服务状态已变化或正在执行其他操作，本次托盘操作未执行，请重试";
}

TrayServiceController::TrayServiceController(StatusFn status, RunFn run, FailureFn failure, TrayTimings timings)
    : status_(std::move(status)),
      run_(std::move(run)),
      failure_(std::move(failure)),
      timings_(timings),
      ctx_(common::Context::withCancel(common::Context::background())) {}

TrayServiceController::~TrayServiceController() {
  close();
  if (refresher_.joinable()) refresher_.join();
  std::thread action;
  {
    // The handle is taken out under the lock but joined after it is released: the action thread
    // needs the same mutex to finish, so joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    action.swap(action_);
  }
  if (action.joinable()) action.join();
}

void TrayServiceController::setUpdate(UpdateFn update) { update_ = std::move(update); }

void TrayServiceController::start() {
  std::lock_guard lock(mu_);
  if (started_ || ctx_->err()) return;
  started_ = true;
  refresher_ = std::thread([this] { refreshLoop(); });
}

void TrayServiceController::close() {
  ctx_->cancel();
  // Taking the lock between cancel and notify closes a gap: without it the loop could test its
  // predicate, miss the cancel and the notification, and sleep for a full tick.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void TrayServiceController::publish() {
  if (!update_) return;
  // The state is read after this lock is taken, so a later update never carries an older state.
  // The hook runs with it held and must not call back into anything that publishes.
  std::lock_guard order(publishMu_);
  TrayServiceState current = state();
  update_(current);
}

TrayServiceState TrayServiceController::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint64_t TrayServiceController::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

TrayServiceState TrayServiceController::readStatus() {
  auto ctx = common::Context::withTimeout(ctx_, timings_.statusTimeout);
  TrayServiceState s = status_ ? status_(ctx) : TrayServiceState{};
  ctx->cancel();
  return s;
}

void TrayServiceController::refresh() {
  uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    if (busy_ || ctx_->err()) return;
    // The status read is slow and runs unlocked. If the revision was 4 here and an action ran
    // meanwhile, it is 6 afterwards, so the stale result is dropped even though busy is false
    // again.
    seen = revision_;
  }
  TrayServiceState next = readStatus();
  {
    std::lock_guard lock(mu_);
    if (busy_ || revision_ != seen || ctx_->err() || next == state_) return;
    state_ = next;
  }
  publish();
}

void TrayServiceController::refreshLoop() {
  while (!ctx_->err()) {
    refresh();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timings_.tick, [&] { return wake_ || ctx_->err(); });
    wake_ = false;
  }
}

void TrayServiceController::activate(const std::string& action) {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (ctx_->err() || busy_ || !state_.enabled || action != state_.action) return;
    busy_ = true;
    ++revision_;
    state_.enabled = false;
    state_.label = action == "stop" ? "正在停止服务…" : "正在启动服务…";
    // The last action task has cleared busy, so it is ending; join it off this thread's way.
    previous.swap(action_);
    action_ = std::thread([this, action, prev = std::move(previous)]() mutable {
      if (prev.joinable()) prev.join();
      runAction(action);
    });
  }
  publish();
}

void TrayServiceController::runAction(std::string action) {
  common::Status outcome;
  // The clicked state can be outdated, so the status is read again before acting.
  TrayServiceState now = readStatus();
  if (!now.enabled || now.action != action) {
    outcome = common::fail(kChangedMessage);
  } else if (!ctx_->err()) {
    outcome = run_ ? run_(ctx_, action) : common::Status{};
  }
  if (!outcome && !ctx_->err() && failure_) failure_(action, outcome.error());
  std::lock_guard lock(mu_);
  busy_ = false;
  ++revision_;
  wake_ = true;
  cv_.notify_all();
}

}  // namespace nbr::frontend
