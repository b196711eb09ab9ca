/*
 * Runs one reconciliation at a time on its own thread and publishes its progress under mu_, so
 * readers see flag, phase and message together. startBackendHandoff prepares state, context and
 * future before the thread exists; run calls the reconciliation without the lock, then stores the
 * outcome, removes the record on success, emits the event and last fulfils the future. Stopping
 * and taking over both wait on that future. threadMu_ guards just the thread object, so joining it
 * does not block the readers.
 */
#include "frontend/control/backend_handoff.h"

#include <mutex>

#include "common/log.h"
#include "common/utc_time.h"
#include "frontend/control/handoff_record.h"

namespace nbr::frontend {

BackendHandoff::BackendHandoff(std::string recordPath, std::string version, Emit emit, common::ContextPtr life)
    : path_(std::move(recordPath)), version_(std::move(version)), emit_(std::move(emit)), life_(std::move(life)) {}

BackendHandoff::~BackendHandoff() {
  stopBackendHandoff();
  std::lock_guard lock(threadMu_);
  // The future is ready slightly before the thread returns, and destroying a joinable std::thread
  // would terminate the program.
  if (thread_.joinable()) thread_.join();
}

std::pair<bool, std::string> BackendHandoff::runningAndMessage() const {
  std::shared_lock lock(mu_);
  return {running_, message_};
}

HandoffOperation BackendHandoff::operation() const {
  std::shared_lock lock(mu_);
  return {id_, phase_, cancelable_};
}

bool BackendHandoff::running() const {
  std::shared_lock lock(mu_);
  return running_;
}

bool BackendHandoff::backendHandoffFailed() const {
  std::shared_lock lock(mu_);
  return !running_ && phase_ == handoffphase::Failed && !message_.empty();
}

bool BackendHandoff::startBackendHandoff(Reconcile reconcile) {
  std::promise<void> done;
  common::ContextPtr ctx;
  {
    std::unique_lock lock(mu_);
    if (running_) return false;
    // Before the first start id_ is 0 and the phase empty; later starts need a finished phase.
    if (id_ != 0 && phase_ != handoffphase::Completed && phase_ != handoffphase::Failed) return false;
    running_ = true;
    ++id_;
    phase_ = handoffphase::Checking;
    cancelable_ = true;
    message_.clear();
    ctx = common::Context::withCancel(life_);
    cancel_ = ctx;
    // Set under the same lock as cancel_, so a stop that comes before the thread exists still has
    // something to cancel and wait for.
    done_ = done.get_future().share();
    silent_ = false;
  }
  std::lock_guard threadLock(threadMu_);
  // The previous task has ended (running_ was false); its thread only has to be collected.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread(&BackendHandoff::run, this, std::move(ctx), std::move(reconcile), std::move(done));
  return true;
}

void BackendHandoff::run(common::ContextPtr ctx, Reconcile reconcile, std::promise<void> done) {
  common::Status result = reconcile(ctx);
  std::string message;
  bool silent = false;
  {
    std::unique_lock lock(mu_);
    running_ = false;
    phase_ = result ? handoffphase::Completed : handoffphase::Failed;
    cancelable_ = false;
    cancel_.reset();
    silent = silent_;
    // A silent failure leaves the message empty, so backendHandoffFailed stays false although the
    // phase is Failed.
    if (!result && !silent) message_ = "新版本后端交接未完成：" + result.error().text();
    message = message_;
    if (!result) {
      common::logf("Linux/平台后端交接失败: {}", result.error().text());
      if (!silent) {
        if (auto written = persistBackendHandoffState(handoffphase::Failed, message); !written)
          common::logf("Linux/平台后端交接状态写入失败: {}", written.error().text());
      }
    }
  }
  if (result) {
    if (auto removed = deleteBackendHandoff(path_); !removed) common::logf("{}", removed.error().text());
  }
  // Runs on the task's thread before done is set: a callback that called stopBackendHandoff would
  // wait for itself.
  if (!silent && emit_) {
    common::Json event{{"success", static_cast<bool>(result)}};
    if (!message.empty()) event["message"] = message;
    emit_(HandoffCompleteEvent, event);
  }
  ctx->cancel();
  done.set_value();
}

void BackendHandoff::stopBackendHandoff() {
  common::ContextPtr cancel;
  std::shared_future<void> done;
  {
    std::shared_lock lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  if (cancel) cancel->cancel();
  if (done.valid()) done.wait();
}

common::Status BackendHandoff::finishBackendHandoffBeforeServiceAction(std::chrono::milliseconds limit) {
  common::ContextPtr cancel;
  std::shared_future<void> done;
  bool cancelable = false;
  {
    std::unique_lock lock(mu_);
    silent_ = true;
    cancel = cancel_;
    done = done_;
    cancelable = cancelable_;
  }
  // While the install is committing the task is not cancelable, so the call just waits for it, up
  // to the limit.
  if (cancelable && cancel) cancel->cancel();
  if (done.valid() && done.wait_for(limit) != std::future_status::ready)
    return common::fail("等待启动交接进入稳定终态超时");
  std::unique_lock lock(mu_);
  // Clears an earlier failure too, so backendHandoffFailed is false when the service action
  // begins.
  message_.clear();
  return {};
}

void BackendHandoff::setBackendHandoffPhase(const std::string& phase, bool cancelable) {
  std::unique_lock lock(mu_);
  // A phase reported outside a task is dropped and cannot overwrite Completed or Failed.
  if (!running_) return;
  phase_ = phase;
  cancelable_ = cancelable;
  if (auto written = persistBackendHandoffState(phase, ""); !written)
    common::logf("Linux/平台后端交接阶段写入失败 ({}): {}", phase, written.error().text());
}

common::Status BackendHandoff::persistBackendHandoffState(const std::string& phase, const std::string& error) {
  if (path_.empty()) return {};
  BackendHandoffRecord record = TRY(readBackendHandoff(path_, version_));
  // schemaVersion 0 counts as no record: a phase updates a record but does not create one.
  if (record.schemaVersion == 0) return {};
  record.phase = phase;
  record.error = error;
  if (phase == handoffphase::Completed || phase == handoffphase::Failed)
    record.completedAt = common::rfc3339UTC(std::chrono::system_clock::now());
  return writeBackendHandoff(path_, record);
}

}  // namespace nbr::frontend
