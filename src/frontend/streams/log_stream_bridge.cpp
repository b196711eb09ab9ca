/*
 * Follows the daemon's log stream and hands its entries to the page in batches, keeping the latest
 * ones in a cache for pages that start later. A reader thread fills an inbox; the bridge thread
 * empties it, groups entries by count or time and publishes them. Two numberings exist side by
 * side: the daemon's cursor, used to resume the stream, and logNext_, which numbers what the page
 * sees. The cache, state and thread handles are guarded by logMu_, which is released before
 * joining or emitting.
 */
#include "frontend/streams/log_stream_bridge.h"

#include <algorithm>
#include <utility>

#include "common/error_codes.h"
#include "common/json_text.h"

namespace nbr::frontend {

using backendclient::LogStreamEvent;
using common::Clock;
using common::Context;

namespace {

constexpr const char* kConnecting = "正在连接内存日志流";
constexpr const char* kUnavailable = "日志事件桥不可用";
constexpr const char* kClosed = "程序正在退出，日志流已关闭";
constexpr const char* kConnected = "日志流已连接";
constexpr const char* kDisconnected = "日志流已断开，正在从上次 cursor 重连";
constexpr const char* kHeartbeatTimeout = "日志流心跳超时";

}  // namespace

LogStreamBridge::LogStreamBridge(const backendclient::Client* client, EmitTextFn emit, LogBridgeTimings timings,
                                 const common::ContextPtr& life, PageOpenFn pageOpen)
    : client_(client),
      emit_(std::move(emit)),
      pageOpen_(std::move(pageOpen)),
      timings_(timings),
      open_(Context::withCancel(life)) {}

LogStreamBridge::~LogStreamBridge() { StopLogStream(); }

// Here `after` is a number given out by publishLogBatch, not a daemon cursor; it only selects
// cached entries and does not affect where the stream begins.
LogBatch LogStreamBridge::StartLogStream(const std::string& policy, uint64_t after) {
  LogBatch batch;
  std::vector<std::thread> replaced;
  {
    std::lock_guard lock(logMu_);
    // Checked under the lock, so a start racing CloseLogStream is stopped by it or sees it.
    if (open_->done()) {
      batch.state = "offline";
      batch.errorCode = kClosedCode;
      batch.message = kClosed;
      return batch;
    }
    if (!logCancel_ || logPolicy_ != policy) {
      if (logCancel_) {
        logCancel_->cancel();
        logCancel_.reset();
        logPace_.reset();
        // The handle must be moved out before thread_ is assigned again, as overwriting a joinable
        // std::thread ends the program.
        retired_.push_back(std::move(thread_));
      }
      if (client_ && emit_) {
        auto ctx = Context::withCancel(open_);
        // Entries wait for a batch or the tick; anything else is handled at once.
        auto inbox = std::make_shared<Inbox>(kQueueCapacity, [](const LogStreamEvent& e) { return e.type != "log"; });
        logCancel_ = ctx;
        logPace_ = inbox;
        logState_ = "connecting";
        logMessage_ = kConnecting;
        logPolicy_ = policy;
        thread_ = std::thread([this, ctx, policy, inbox] { runLogBridge(ctx, policy, inbox); });
      }
    }
    batch.state = logState_.empty() ? "offline" : logState_;
    batch.message = logState_.empty() ? kUnavailable : logMessage_;
    // The cache is ordered by number, so the wanted events are a tail of it.
    auto first = std::partition_point(logCache_.begin(), logCache_.end(),
                                      [&](const LogStreamEvent& e) { return e.cursor <= after; });
    // With 5 to 9 cached and `after` at 7, this returns 8 and 9. When nothing is newer, events
    // stays unset.
    if (first != logCache_.end()) batch.events.emplace(first, logCache_.end());
    replaced = std::exchange(retired_, {});
  }
  // The old bridge may need logMu_ to publish its last entries, so it is joined only after the
  // lock is released.
  for (std::thread& t : replaced) t.join();
  return batch;
}

void LogStreamBridge::StopLogStream() {
  std::vector<std::thread> stopped;
  {
    std::lock_guard lock(logMu_);
    if (logCancel_) {
      logCancel_->cancel();
      logCancel_.reset();
      logPace_.reset();
    }
    if (thread_.joinable()) retired_.push_back(std::move(thread_));
    stopped = std::exchange(retired_, {});
  }
  for (std::thread& t : stopped) t.join();
}

void LogStreamBridge::CloseLogStream() {
  // Done before the stop so that no later start can create a bridge under a live parent.
  open_->cancel();
  StopLogStream();
}

void LogStreamBridge::SetLogStreamVisible(bool visible) {
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard lock(logMu_);
    if (logVisible_ == visible) return;
    logVisible_ = visible;
    inbox = logPace_;
  }
  if (inbox) inbox->postPace();
}

// Interval, batch size and visibility are read under one lock, so they always belong to the same
// setting.
LogStreamBridge::Pacing LogStreamBridge::pacing() {
  std::lock_guard lock(logMu_);
  if (logVisible_) return {timings_.visibleFlush, kVisibleBatch, true};
  return {timings_.hiddenFlush, kHiddenBatch, false};
}

void LogStreamBridge::runLogBridge(const common::ContextPtr& ctx, const std::string& policy,
                                   const std::shared_ptr<Inbox>& inbox) {
  auto wakeOnCancel = ctx->onDone([inbox] { inbox->wake(); });
  uint64_t cursor = 0;  // the daemon's cursor; survives reconnections
  while (!ctx->done()) {
    inbox->beginAttempt();
    auto attempt = Context::withCancel(ctx);
    // The reader gets its own copy of the cursor, while forwardLogEvents advances the original on
    // the bridge thread; the next attempt then resumes after the last entry handled.
    std::thread reader([this, attempt, inbox, policy, after = cursor] {
      auto wake = attempt->onDone([inbox] { inbox->wake(); });
      common::Status result = client_->StreamLogs(
          attempt, policy, after, [&](LogStreamEvent& event) { return inbox->push(std::move(event), *attempt); },
          [this] { return pacing().visible && pageOpen() ? std::chrono::milliseconds(0) : timings_.hiddenReadGather; });
      inbox->finish(std::move(result));
    });
    common::Status result = forwardLogEvents(ctx, *inbox, cursor);
    // An abandoned attempt must close its request before the next one starts.
    attempt->cancel();
    reader.join();
    if (ctx->done()) break;
    std::string message = kDisconnected;
    if (!result) message += "：" + result.error().text();
    publishLogBatch("reconnecting", {}, errc::LogStreamDisconnected, message);
    ctx->waitFor(timings_.reconnectDelay);
  }
}

common::Status LogStreamBridge::forwardLogEvents(const common::ContextPtr& ctx, Inbox& inbox, uint64_t& cursor) {
  std::vector<LogStreamEvent> pending;
  bool published = false;
  Pacing pace = pacing();
  auto nextTick = Clock::now() + pace.interval;
  auto heartbeatAt = Clock::now() + timings_.heartbeatTimeout;

  auto flush = [&] {
    // The first flush of an attempt goes out even when empty, which is how the page learns that
    // the stream is live. Later ones need entries.
    if (pending.empty() && published) return;
    publishLogBatch("live", std::exchange(pending, {}), "", "");
    published = true;
  };
  auto flushPending = [&] {
    if (!pending.empty()) flush();
  };
  auto handle = [&](LogStreamEvent& event) {
    if (event.type == "connected") {
      flush();
      return;
    }
    if (event.type == "gap") {
      // A reconnect asks for entries after the cursor, so one less than the earliest keeps that
      // entry: 500 gives 499. Zero is handled apart because subtracting from it would wrap around.
      cursor = event.earliestCursor == 0 ? 0 : event.earliestCursor - 1;
    } else if (event.cursor != 0 && event.cursor <= cursor) {
      // Already forwarded: under "auto" a stream that failed on the socket is repeated over TCP
      // from the attempt's starting cursor.
      return;
    } else {
      // An event without a number has cursor 0 and passes the check above; the maximum keeps it
      // from moving the position back.
      cursor = std::max(cursor, event.cursor);
    }
    pending.push_back(std::move(event));
    // Checked per entry, so a change of visibility takes effect in the middle of a long run of
    // events.
    if (Pacing now = pacing(); now != pace) {
      pace = now;
      nextTick = Clock::now() + pace.interval;
    }
    if (pending.size() >= pace.batchSize) flush();
  };

  for (;;) {
    // Asks only for what completes the batch: a size of 100 with 30 pending gives 70. A switch to
    // a smaller batch can leave more pending than fit, and the unsigned subtraction would then
    // wrap, hence the 1.
    size_t wanted = pending.size() < pace.batchSize ? pace.batchSize - pending.size() : 1;
    auto taken = inbox.wait(
        std::min(nextTick, heartbeatAt), [&] { return ctx->done(); }, wanted);
    if (!taken.events.empty()) heartbeatAt = Clock::now() + timings_.heartbeatTimeout;
    for (LogStreamEvent& event : taken.events) handle(event);
    if (taken.ended) {
      flushPending();
      return std::move(*taken.ended);
    }
    if (ctx->done()) {
      // Entries already queued when the bridge is stopped are still handled, so they reach the
      // cache and a later start can return them.
      for (LogStreamEvent& event : inbox.drain().events) handle(event);
      flushPending();
      return common::fail(*ctx->err());
    }
    auto now = Clock::now();
    if (taken.pace) {
      pace = pacing();
      nextTick = now + pace.interval;
      // A page that has just become visible gets the waiting entries now and not at the next tick.
      if (pace.visible) flushPending();
    }
    if (now >= heartbeatAt) return common::fail(kHeartbeatTimeout);
    if (now >= nextTick) {
      flushPending();
      nextTick = now + pace.interval;
    }
  }
}

void LogStreamBridge::publishLogBatch(const std::string& state, std::vector<LogStreamEvent> events,
                                      const std::string& errorCode, const std::string& message) {
  LogBatch batch;
  batch.state = state;
  batch.errorCode = errorCode;
  batch.message = message;
  // Asked before taking the lock (the answer comes from the window host). Without a page the
  // entries only go to the cache, and need no copy.
  const bool toPage = emit_ && pageOpen();
  {
    std::lock_guard lock(logMu_);
    if (!state.empty()) logState_ = state;
    if (!message.empty()) {
      logMessage_ = message;
    } else if (state == "live") {
      logMessage_ = batch.message = kConnected;
    }
    std::vector<LogStreamEvent> out;
    if (toPage) out.reserve(events.size());
    for (LogStreamEvent& event : events) {
      if (event.type == "gap") continue;  // the page learns nothing from the daemon's losses
      // Events that are not log entries get no number and are not cached; they go to the page as
      // they are, or nowhere.
      if (event.type != "log" || !event.entry) {
        if (toPage) out.push_back(std::move(event));
        continue;
      }
      LogStreamEvent numbered;
      numbered.type = "log";
      numbered.entry = std::move(event.entry);
      // The daemon's number is replaced in both the entry and its event. The counter only rises,
      // which keeps the cache sorted for the search in StartLogStream.
      numbered.entry->cursor = ++logNext_;
      numbered.cursor = logNext_;
      // The page gets a copy because the original is moved into the cache next.
      if (toPage) out.push_back(numbered);
      logCache_.push_back(std::move(numbered));
    }
    while (logCache_.size() > kCacheSize) logCache_.pop_front();
    if (!out.empty()) batch.events = std::move(out);
  }
  // Sent after the lock is released. A batch with no entries still goes out, as it may carry a new
  // state.
  if (toPage) emit_(kEvent, common::toJsonText(batch));
}

}  // namespace nbr::frontend
