/*
 * Keeps at most one session daemon child: Ensure first asks the status client whether a usable
 * daemon is online, and only otherwise adopts the held child or launches one and polls until it
 * answers. Stop asks the daemon to shut down and falls back to a kill. A child moves from process_
 * to retired_ once it is given up. mu_ is held through these waits, so the other public methods
 * block until a running Ensure or Stop returns.
 */
#include "transientdaemon/manager.h"

#include <algorithm>

namespace nbr::transientdaemon {

using common::Context;
using common::ContextPtr;
using common::Error;
using common::fail;
using common::Status;

namespace {

std::string trimmed(const std::string& s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(space);
  // Blank input gives an empty string, which as a version turns off the comparison in online.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

ContextPtr orBackground(const ContextPtr& ctx) { return ctx ? ctx : Context::background(); }

}  // namespace

Manager::Manager(std::shared_ptr<StatusClient> client, std::shared_ptr<Launcher> launcher, const std::string& version,
                 Timings timings)
    : client_(std::move(client)),
      launcher_(std::move(launcher)),
      expectedVersion_(trimmed(version)),
      timings_(timings) {
  // A zero or negative timeout would end the wait at once, so the default replaces it.
  if (timings_.readyTimeout <= std::chrono::milliseconds::zero()) timings_.readyTimeout = ReadyTimeout;
}

std::unique_ptr<Manager> Manager::New(const backendclient::Config& config, const std::string& version) {
  std::string v = trimmed(version);
  return std::make_unique<Manager>(std::make_shared<ControlStatusClient>(config),
                                   std::make_shared<LinuxLauncher>(DefaultLauncherConfig(config, v)), v);
}

Manager::~Manager() {
  // Each child's destructor sends SIGKILL and joins its waiter within the grace period.
  std::lock_guard lock(mu_);
  process_.reset();
  retired_.clear();
}

// Needs mu_ held. Success clears the stored error, and the status is passed through so callers can
// return it directly.
Status Manager::setLastError(Status s) {
  if (s)
    lastErr_.reset();
  else
    lastErr_ = s.error();
  return s;
}

// An online but incompatible daemon counts as No; OtherVersion means compatible with a different
// version. An empty expected version accepts any.
Manager::Online Manager::online(const ContextPtr& ctx) {
  backendclient::ConnectionView v = client_->GetStatus(ctx, "auto");
  if (v.Connection != "online" || !v.Compatible) return Online::No;
  if (expectedVersion_.empty() || v.DaemonVersion == expectedVersion_) return Online::Yes;
  return Online::OtherVersion;
}

// Destroying a child kills it and joins its waiter, so it is parked here and dropped by a later
// call once its exit is posted.
void Manager::retire(std::unique_ptr<ChildProcess> p) {
  if (!p) return;
  std::erase_if(retired_, [](const std::unique_ptr<ChildProcess>& r) { return r->Done()->Posted(); });
  retired_.push_back(std::move(p));
}

void Manager::reapHeld() {
  if (!process_ || !process_->Done()->Posted()) return;
  std::optional<Status> result = process_->Done()->TryReceive();
  retire(std::move(process_));
  // A clean exit leaves the earlier error in place.
  if (result && !*result) lastErr_ = result->error();
}

Status Manager::Ensure(const ContextPtr& ctxIn) {
  ContextPtr ctx = orBackground(ctxIn);
  std::lock_guard lock(mu_);
  if (!client_ || !launcher_) return setLastError(fail("当前平台不支持临时后端进程"));
  switch (online(ctx)) {
    case Online::Yes:
      return setLastError({});
    case Online::OtherVersion:
      return setLastError(fail("已有后端版本与当前前端不一致，拒绝并行启动临时后端"));
    case Online::No:
      break;
  }
  if (process_) {
    // The held child may still be starting, so it is waited for instead of launching a second one.
    if (!process_->Done()->Posted()) return waitReady(ctx, std::move(process_));
    reapHeld();
  }
  auto started = launcher_->Start();
  if (!started) return setLastError(fail(started.error()));
  return waitReady(ctx, std::move(*started));
}

Status Manager::waitReady(const ContextPtr& ctx, std::unique_ptr<ChildProcess> p) {
  ContextPtr bounded = Context::withTimeout(ctx, timings_.readyTimeout);
  // `watched`: P's exit is still awaited. An ended P is kept in `retired_` until its waiter is done.
  bool watched = true;
  int restarts = 0;
  Status lastExit;
  bool retrySet = false;
  common::Clock::time_point retryAt{};
  auto nextTick = common::Clock::now() + timings_.readyTick;
  for (;;) {
    if (online(bounded) == Online::Yes) {
      // The daemon may answer although P has ended; then nothing is held, and a later Stop does
      // nothing.
      if (watched)
        process_ = std::move(p);
      else
        retire(std::move(p));
      bounded->cancel();
      return setLastError({});
    }
    std::optional<Status> exited;
    if (watched) {
      exited = p->Done()->Receive(bounded, nextTick);
    } else {
      bounded->waitFor(std::max(nextTick - common::Clock::now(), common::Clock::duration::zero()));
    }
    if (exited) {
      lastExit = *exited;
      watched = false;
      // Only a clean exit earns a restart. After a failed one the loop just keeps polling until
      // the deadline, then returns that failure.
      if (*exited && restarts < MaxRestarts) {
        retrySet = true;
        retryAt = common::Clock::now() + timings_.restartDelay;
      }
      continue;  // one status query right after an exit
    }
    if (bounded->done()) {
      // A recorded failure says more than the timeout, which is reported only when there is none.
      Status result = lastExit ? fail("等待临时后端进程就绪超时") : lastExit;
      bounded->cancel();
      // A process that already runs as root cannot be killed, and may still come online: it
      // stays held, so a later Ensure adopts it and Stop shuts it down through the daemon.
      if (watched && !p->Kill() && !p->Done()->Posted()) {
        process_ = std::move(p);
        return setLastError(result);
      }
      retire(std::move(p));
      process_.reset();
      return setLastError(result);
    }
    if (common::Clock::now() < nextTick) continue;
    nextTick = common::Clock::now() + timings_.readyTick;
    // Restarts happen on ticks, so the delay rounds up: with a 200 ms tick and a 500 ms delay, an
    // exit at 50 ms is retried at about 600 ms.
    if (!watched && retrySet && common::Clock::now() >= retryAt) {
      retrySet = false;
      ++restarts;
      auto started = launcher_->Start();
      if (!started) {
        // With retrySet cleared and no child watched, no further launch follows; this error is
        // returned at the deadline unless a daemon comes online.
        lastExit = fail(started.error());
      } else {
        retire(std::move(p));
        p = std::move(*started);
        watched = true;
        lastExit = {};
      }
    }
  }
}

Status Manager::Stop(const ContextPtr& ctxIn) {
  ContextPtr ctx = orBackground(ctxIn);
  std::lock_guard lock(mu_);
  // A daemon that was already online without a held child is left running.
  if (!process_) return {};
  ContextPtr bounded = Context::withTimeout(ctx, timings_.stopTimeout);
  Status shutdown = client_ ? client_->ShutdownDaemon(bounded, "auto") : Status{};
  std::unique_ptr<ChildProcess> p = std::move(process_);
  // Shares the deadline with the shutdown request, so a slow request leaves less time for the
  // exit.
  std::optional<Status> exited = p->Done()->Receive(bounded);
  Status result;
  if (exited) {
    // One success is enough: a refused shutdown followed by a clean exit, or an accepted one
    // followed by a failing exit, still counts as stopped.
    if (!shutdown && !*exited) result = fail(Error::join({shutdown.error(), exited->error()}));
  } else {
    // The kill may not reach a process that became root; it stays retired until it ends.
    Status killed = p->Kill();
    if (!killed) {
      std::vector<Error> errors;
      if (!shutdown) errors.push_back(shutdown.error());
      if (auto why = bounded->err()) errors.push_back(*why);
      errors.push_back(killed.error());
      result = fail(Error::join(std::move(errors)));
    }
  }
  retire(std::move(p));
  bounded->cancel();
  return setLastError(result);
}

std::optional<Error> Manager::LastError() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

bool Manager::OwnsProcess() {
  std::lock_guard lock(mu_);
  // Reaping first makes an ended child read as not owned, and may update the last error.
  reapHeld();
  return process_ != nullptr;
}

// Without a manager Ensure fails, while Stop succeeds because there is nothing to stop.
Status Ensure(Manager* m, const ContextPtr& ctx) {
  if (!m) return fail("临时后端进程管理器不可用");
  return m->Ensure(ctx);
}

Status Stop(Manager* m, const ContextPtr& ctx) { return m ? m->Stop(ctx) : Status{}; }

std::optional<Error> LastError(const Manager* m) { return m ? m->LastError() : std::nullopt; }

}  // namespace nbr::transientdaemon
