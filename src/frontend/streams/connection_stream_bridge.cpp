/*
 * Runs one bridge thread per started stream, and for each attempt a reader thread that feeds
 * events into a shared inbox. The bridge thread loads a snapshot into the mirror, then takes
 * events from the inbox, applies them and decides when the page hears of them. Public calls share
 * the mirror, the state text and the thread handles with it under connectionMu_. The lock is
 * released before any join or emit, because the threads need it to finish. Cancelling a context is
 * what ends a thread; the join that follows waits for it.
 */
#include "frontend/streams/connection_stream_bridge.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/error_codes.h"
#include "common/json_text.h"
#include "frontend/paths_unavailable.h"
#include "frontend/streams/pending_connection_changes.h"
#include "frontend/streams/traffic_pacer.h"

namespace nbr::frontend {

using backendclient::ConnectionStreamEvent;
using common::Clock;
using common::Context;

namespace {

constexpr const char* kConnecting = "正在连接转发会话流";
constexpr const char* kUnavailable = "连接事件桥不可用";
constexpr const char* kClosed = "程序正在退出，连接流已关闭";
constexpr const char* kConnected = "连接流已连接";
constexpr const char* kSnapshotUnavailable = "连接快照不可用，正在重试：";
constexpr const char* kDisconnected = "连接流已断开，正在从当前快照重连";
constexpr const char* kHeartbeatTimeout = "连接流心跳超时";
constexpr const char* kResync = "连接快照需要重新同步";

// Marks the error that sends the bridge back to a fresh snapshot at once.
struct ResyncNeeded {};

// runConnectionBridge finds this error by its payload type, so the text can change without
// affecting the control flow.
common::Error resyncError() { return common::Error::withPayload(kResync, ResyncNeeded{}); }

bool needsResync(const ConnectionStreamEvent& event, const std::string& epoch) {
  // An event with an empty epoch is not taken as a change of epoch; a gap always forces a resync.
  return event.type == "gap" || (!event.epoch.empty() && event.epoch != epoch);
}

// An update's counters without its sessions: what the traffic timer needs of the last one.
ConnectionStreamEvent countersOf(const ConnectionStreamEvent& event) {
  // Copied field by field to avoid duplicating the session lists, which can be long and are about
  // to be moved elsewhere.
  ConnectionStreamEvent counters;
  counters.type = event.type;
  counters.epoch = event.epoch;
  counters.trafficGeneration = event.trafficGeneration;
  counters.uploadTotalBytes = event.uploadTotalBytes;
  counters.downloadTotalBytes = event.downloadTotalBytes;
  counters.cursor = event.cursor;
  counters.activeCount = event.activeCount;
  counters.recentCount = event.recentCount;
  counters.untrackedActive = event.untrackedActive;
  return counters;
}

}  // namespace

ConnectionStreamBridge::ConnectionStreamBridge(const backendclient::Client* client, EmitTextFn emit,
                                               ConnectionBridgeTimings timings, const common::ContextPtr& life,
                                               PageOpenFn pageOpen)
    : client_(client),
      emit_(std::move(emit)),
      pageOpen_(std::move(pageOpen)),
      timings_(timings),
      open_(Context::withCancel(life)) {}

// The threads hold a plain pointer to this object, so they must be joined before its members are
// destroyed.
ConnectionStreamBridge::~ConnectionStreamBridge() { StopConnectionStream(); }

ConnectionBatch ConnectionStreamBridge::StartConnectionStream(const std::string& policy) {
  ConnectionBatch batch;
  std::vector<std::thread> replaced;
  {
    std::lock_guard lock(connectionMu_);
    // Checked under the lock, so a start racing CloseConnectionStream is stopped by it or sees it.
    if (open_->done()) {
      batch.state = "offline";
      batch.errorCode = kClosedCode;
      batch.message = kClosed;
      return batch;
    }
    // With "a" running, a start for "a" only returns the table, while a start for "b" cancels the
    // old bridge and starts another.
    if (!connectionCancel_ || connectionPolicy_ != policy) {
      if (connectionCancel_) {
        connectionCancel_->cancel();
        connectionCancel_.reset();
        connectionPace_.reset();
        // Assigning to a std::thread that is still joinable ends the program, so the old handle is
        // moved away before a new thread is stored.
        retired_.push_back(std::move(thread_));
      }
      if (client_ && emit_) {
        auto ctx = Context::withCancel(open_);
        // Updates wait for the flush or traffic deadline (or a full queue); anything else is
        // handled at once.
        auto inbox =
            std::make_shared<Inbox>(kQueueCapacity, [](const ConnectionStreamEvent& e) { return e.type != "update"; });
        connectionCancel_ = ctx;
        connectionPace_ = inbox;
        // Set before the thread starts and under the lock, so the batch returned below already
        // says "connecting" and cannot overwrite a later state.
        connectionState_ = "connecting";
        connectionMessage_ = kConnecting;
        connectionPolicy_ = policy;
        thread_ = std::thread([this, ctx, policy, inbox] { runConnectionBridge(ctx, policy, inbox); });
      }
    }
    batch = resetBatchLocked();
    replaced = std::exchange(retired_, {});
  }
  // Joined without the lock: an ending bridge may still need connectionMu_, and waiting for it
  // while holding the lock would deadlock.
  for (std::thread& t : replaced) t.join();
  return batch;
}

// Waits for the bridge thread, so it must not be called from that thread, for example inside
// emit_. The mirrored table is kept, and a second call finds nothing to do.
void ConnectionStreamBridge::StopConnectionStream() {
  std::vector<std::thread> stopped;
  {
    std::lock_guard lock(connectionMu_);
    if (connectionCancel_) {
      connectionCancel_->cancel();
      connectionCancel_.reset();
      connectionPace_.reset();
    }
    if (thread_.joinable()) retired_.push_back(std::move(thread_));
    stopped = std::exchange(retired_, {});
  }
  for (std::thread& t : stopped) t.join();
}

void ConnectionStreamBridge::CloseConnectionStream() {
  // Ending open_ first means that a start arriving before or after the stop below either is
  // stopped by it or sees a closed parent.
  open_->cancel();
  StopConnectionStream();
}

void ConnectionStreamBridge::SetConnectionStreamVisible(bool visible) {
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard lock(connectionMu_);
    // An unchanged value wakes nobody. A changed one is kept even when no bridge runs, and the
    // next bridge reads it when it picks its interval.
    if (connectionVisible_ == visible) return;
    connectionVisible_ = visible;
    inbox = connectionPace_;
  }
  if (inbox) inbox->postPace();
}

backendclient::ConnectionDisconnectResult ConnectionStreamBridge::DisconnectConnection(const std::string& policy,
                                                                                       const std::string& epoch,
                                                                                       const std::string& id) {
  if (!client_) return pathsUnavailable<backendclient::ConnectionDisconnectResult>();
  // A child of open_, so the request ends at its deadline or when the bridge is closed, whichever
  // comes first. Stopping only the stream leaves it running.
  auto ctx = Context::withTimeout(open_, timings_.disconnectDeadline);
  return client_->DisconnectConnection(ctx, policy, epoch, id);
}

backendclient::ConnectionDisconnectAllResult ConnectionStreamBridge::DisconnectAllConnections(
    const std::string& policy, const std::string& epoch) {
  if (!client_) return pathsUnavailable<backendclient::ConnectionDisconnectAllResult>();
  auto ctx = Context::withTimeout(open_, timings_.disconnectAllDeadline);
  return client_->DisconnectAllConnections(ctx, policy, epoch);
}

// The caller must hold connectionMu_. An empty connectionState_ means that no bridge was ever
// started, and the answer is then "offline" with its own message.
ConnectionBatch ConnectionStreamBridge::resetBatchLocked() const {
  ConnectionBatch batch = mirror_.resetBatch();
  batch.state = connectionState_.empty() ? "offline" : connectionState_;
  batch.message = connectionState_.empty() ? kUnavailable : connectionMessage_;
  return batch;
}

std::chrono::milliseconds ConnectionStreamBridge::flushInterval() {
  std::lock_guard lock(connectionMu_);
  return connectionVisible_ ? timings_.visibleFlush : timings_.hiddenFlush;
}

// How long the stream's reader lets bytes gather: not at all while a page shows the table.
std::chrono::milliseconds ConnectionStreamBridge::readGather() {
  bool visible;
  {
    std::lock_guard lock(connectionMu_);
    visible = connectionVisible_;
  }
  // Asked without the lock: the answer comes from the window host.
  return visible && pageOpen() ? std::chrono::milliseconds(0) : timings_.hiddenReadGather;
}

void ConnectionStreamBridge::emitConnectionBatch(ConnectionBatch batch) {
  {
    std::lock_guard lock(connectionMu_);
    // State and message are stored even when no page is open, so a later StartConnectionStream can
    // report them. A batch without a message keeps the last one unless the state is "live".
    connectionState_ = batch.state;
    if (!batch.message.empty()) {
      connectionMessage_ = batch.message;
    } else if (batch.state == "live") {
      connectionMessage_ = batch.message = kConnected;
    }
  }
  if (emit_ && pageOpen()) emit_(kEvent, common::toJsonText(batch));
}

// Tells the page about a change of state without touching its rows: the batch has the mirror's
// current counters, no sessions, and reset false.
void ConnectionStreamBridge::publishStateBatch(const std::string& state, const std::string& errorCode,
                                               const std::string& message) {
  ConnectionBatch batch;
  {
    std::lock_guard lock(connectionMu_);
    batch = mirror_.stateBatch();
  }
  batch.state = state;
  batch.errorCode = errorCode;
  batch.message = message;
  emitConnectionBatch(std::move(batch));
}

void ConnectionStreamBridge::emitTraffic(const ConnectionStreamEvent& event) {
  TrafficTotals totals;
  totals.epoch = event.epoch;
  totals.cursor = event.cursor;
  // Wall-clock time of sending, not of the daemon's sample; an update held back by the pacer gets
  // a later time than its arrival.
  totals.sampledAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  totals.trafficGeneration = event.trafficGeneration;
  totals.uploadTotalBytes = event.uploadTotalBytes;
  totals.downloadTotalBytes = event.downloadTotalBytes;
  if (emit_ && pageOpen()) emit_(kTrafficEvent, common::toJsonText(totals));
}

void ConnectionStreamBridge::runConnectionBridge(const common::ContextPtr& ctx, const std::string& policy,
                                                 const std::shared_ptr<Inbox>& inbox) {
  // Without this wake-up, a cancelled bridge would sleep in the inbox until its next deadline, and
  // whoever joins it would wait as long.
  auto wakeOnCancel = ctx->onDone([inbox] { inbox->wake(); });
  while (!ctx->done()) {
    auto snapshot = client_->GetConnectionSnapshot(ctx, policy);
    if (ctx->done()) break;
    if (!snapshot) {
      publishStateBatch("reconnecting", errc::ConnectionSnapshotUnavailable,
                        kSnapshotUnavailable + snapshot.error().text());
      ctx->waitFor(timings_.reconnectDelay);
      continue;
    }
    ConnectionBatch reset;
    {
      // Table, state and batch are handled under one lock, so a concurrent start cannot return the
      // new table with the old state.
      std::lock_guard lock(connectionMu_);
      mirror_.replace(*snapshot);
      connectionState_ = "live";
      connectionMessage_ = kConnected;
      reset = resetBatchLocked();
    }
    if (emit_ && pageOpen()) emit_(kEvent, common::toJsonText(reset));

    common::Status result = forwardConnectionEvents(ctx, policy, inbox, *snapshot);
    // Checked before reporting, so a bridge that was stopped on purpose does not announce
    // "reconnecting".
    if (ctx->done()) break;
    // A resync skips both the message and the delay: the next reset batch replaces the page's
    // table anyway.
    if (!result && result.error().find<ResyncNeeded>()) continue;
    std::string message = kDisconnected;
    if (!result) message += "：" + result.error().text();
    publishStateBatch("reconnecting", errc::ConnectionStreamDisconnected, message);
    ctx->waitFor(timings_.reconnectDelay);
  }
}

common::Status ConnectionStreamBridge::forwardConnectionEvents(const common::ContextPtr& ctx, const std::string& policy,
                                                               const std::shared_ptr<Inbox>& inboxPtr,
                                                               const backendclient::ConnectionSnapshot& snapshot) {
  Inbox& inbox = *inboxPtr;
  const std::string epoch = snapshot.epoch;
  uint64_t cursor = snapshot.cursor;

  // The inbox is reused from attempt to attempt, so it is prepared before the new reader can push.
  // The previous reader was joined when its attempt returned.
  inbox.beginAttempt();
  auto attempt = Context::withCancel(ctx);
  std::thread reader([this, attempt, inboxPtr, policy, epoch, after = cursor] {
    Inbox& inbox = *inboxPtr;
    auto wake = attempt->onDone([inboxPtr] { inboxPtr->wake(); });
    bool resync = false;
    common::Status result = client_->StreamConnections(
        attempt, policy, after,
        [&](ConnectionStreamEvent& event) -> common::Status {
          if (needsResync(event, epoch)) {
            // Ending the attempt (not only the call) keeps "auto" from repeating the stale
            // stream over TCP.
            resync = true;
            attempt->cancel();
            return common::fail(resyncError());
          }
          return inbox.push(std::move(event), *attempt);
        },
        [this] { return readGather(); });
    // After the cancel, the call may merely report that it was cancelled. Putting the resync error
    // in its place keeps the bridge from treating this as a lost connection.
    if (resync) result = common::fail(resyncError());
    inbox.finish(std::move(result));
  });
  // Cancels and joins the reader on every return path. It is declared after the thread and so
  // destroyed before it; destroying a joinable std::thread would end the program.
  struct AttemptEnd {
    common::ContextPtr attempt;
    std::thread& reader;
    ~AttemptEnd() {
      attempt->cancel();
      reader.join();
    }
  } attemptEnd{attempt, reader};

  ConnectionBatch batch;
  {
    std::lock_guard lock(connectionMu_);
    batch = mirror_.stateBatch();
  }
  batch.state = "live";
  batch.epoch = epoch;
  PendingConnectionChanges changes;
  // Starts from the totals the page already got in the reset batch, so the pacer compares against
  // those and not against zero.
  ConnectionTrafficPacer pacer(timings_.trafficInterval,
                               {batch.trafficGeneration, batch.uploadTotalBytes, batch.downloadTotalBytes});
  std::optional<ConnectionStreamEvent> lastUpdate;

  auto interval = flushInterval();
  auto now = Clock::now();
  auto nextFlush = now + interval;
  auto nextTraffic = now + timings_.trafficInterval;
  auto heartbeatAt = now + timings_.heartbeatTimeout;

  // One batch object is reused between flushes. It is passed as a copy, then its sessions and
  // message are cleared, while its counters stay and are overwritten by later updates.
  auto flush = [&] {
    changes.moveInto(batch);
    emitConnectionBatch(batch);
    batch.upserts.clear();
    batch.removed.clear();
    batch.message.clear();
  };
  // False when the stream must be given up for a fresh snapshot.
  auto handle = [&](ConnectionStreamEvent& event) -> bool {
    if (event.type == "connected") {
      batch.message = kConnected;
      return true;
    }
    if (needsResync(event, epoch)) return false;
    // Skips what the snapshot already covers: with a snapshot cursor of 40, update 40 is dropped
    // and 41 is the first to count.
    if (event.type != "update" || event.cursor <= cursor) return true;
    cursor = event.cursor;
    {
      std::lock_guard lock(connectionMu_);
      // The mirror changes at once, ahead of the flush, so a page that starts meanwhile gets the
      // latest table.
      mirror_.apply(event);
    }
    // Saved before the event is moved into changes, because the traffic timer may need the totals
    // after that.
    lastUpdate = countersOf(event);
    if (auto at = Clock::now(); pacer.shouldEmit(at, event)) {
      emitTraffic(event);
      // Sending here restarts the timer. If the pacer refuses, the timer tries again with the
      // saved counters, so the last change is not left unsent.
      nextTraffic = at + timings_.trafficInterval;
    }
    batch.cursor = event.cursor;
    batch.activeCount = event.activeCount;
    batch.recentCount = event.recentCount;
    batch.untrackedActive = event.untrackedActive;
    batch.trafficGeneration = event.trafficGeneration;
    batch.uploadTotalBytes = event.uploadTotalBytes;
    batch.downloadTotalBytes = event.downloadTotalBytes;
    changes.add(std::move(event));
    return true;
  };

  for (;;) {
    // Sleeps until the nearest deadline at the latest: with a flush due in 700 ms and traffic in
    // 300 ms, it wakes after 300 ms.
    auto taken = inbox.wait(
        std::min({nextFlush, nextTraffic, heartbeatAt}), [&] { return ctx->done(); }, kQueueCapacity);
    // Any event counts as a sign of life, not just updates.
    if (!taken.events.empty()) heartbeatAt = Clock::now() + timings_.heartbeatTimeout;
    for (ConnectionStreamEvent& event : taken.events) {
      if (!handle(event)) {
        // Changes taken before the gap are still sent. The rest of the taken events are dropped,
        // since the fresh snapshot replaces the table.
        if (changes.pending()) flush();
        return common::fail(resyncError());
      }
    }
    // Looked at after the events, so those that arrived just before the stream ended are applied
    // and sent first.
    if (taken.ended) {
      if (changes.pending()) flush();
      return std::move(*taken.ended);
    }
    if (ctx->done()) return common::fail(*ctx->err());
    now = Clock::now();
    if (taken.pace) {
      auto previous = std::exchange(interval, flushInterval());
      nextFlush = now + interval;
      // Going from 5000 ms to 1000 ms sends waiting changes at once, so a page that becomes
      // visible need not wait. Going the other way only moves the deadline.
      if (interval < previous && changes.pending()) flush();
    }
    // Unsent changes may be left behind here: the mirror has them, and the next snapshot sends the
    // whole table.
    if (now >= heartbeatAt) return common::fail(kHeartbeatTimeout);
    if (now >= nextFlush) {
      if (changes.pending()) flush();
      nextFlush = now + interval;
    }
    if (now >= nextTraffic) {
      if (lastUpdate && pacer.shouldEmit(now, *lastUpdate)) emitTraffic(*lastUpdate);
      nextTraffic = now + timings_.trafficInterval;
    }
  }
}

}  // namespace nbr::frontend
