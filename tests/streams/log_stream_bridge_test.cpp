// The log bridge against the simulated daemon, with shortened timings.

#include "frontend/streams/log_stream_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "event_recorder.h"
#include "sim_fixture.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
using common::Json;
using testing::EventRecorder;

struct Shown {
  uint64_t number;
  std::string message;
};

// The log entries the page received, in order, whose message starts with `prefix`.
std::vector<Shown> shownEntries(const EventRecorder::Events& events, const std::string& prefix) {
  std::vector<Shown> out;
  for (const auto& e : events) {
    if (e.name != "nbr:logs" || !e.payload.contains("events")) continue;
    for (const Json& event : e.payload["events"]) {
      if (event["type"] != "log") continue;
      std::string message = event["entry"]["message"];
      if (message.rfind(prefix, 0) == 0) out.push_back({event["cursor"].get<uint64_t>(), message});
    }
  }
  return out;
}

std::function<bool(const EventRecorder::Events&)> shows(const std::string& prefix, size_t count) {
  return [=](const EventRecorder::Events& events) { return shownEntries(events, prefix).size() >= count; };
}

class LogStreamBridgeTest : public testing::SimDaemonTest {
 protected:
  void SetUp() override {
    SimDaemonTest::SetUp();
    client_.emplace(client());
  }
  void TearDown() override { bridge_.reset(); }

  static LogBridgeTimings fast() {
    LogBridgeTimings t;
    t.reconnectDelay = 20ms;
    return t;
  }

  LogStreamBridge& startBridge(LogBridgeTimings timings = fast()) {
    bridge_.reset();
    bridge_ = std::make_unique<LogStreamBridge>(&*client_, page_.sink(), timings);
    return *bridge_;
  }

  void appendLogs(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) daemon_->appendLog("info", "engine", "tick", prefix + std::to_string(i));
  }

  size_t streamRequests() const {
    size_t n = 0;
    for (const auto& e : daemon_->journal()) n += e.target.rfind("/v1/logs/stream", 0) == 0;
    return n;
  }

  std::vector<std::string> streamTargets() const {
    std::vector<std::string> out;
    for (const auto& e : daemon_->journal()) {
      if (e.target.rfind("/v1/logs/stream", 0) == 0) out.push_back(e.target);
    }
    return out;
  }

  // Every entry with the prefix appears once, in the daemon's order, under consecutive numbers.
  void expectEachOnceInOrder(const std::string& prefix, int count) {
    auto shown = shownEntries(page_.named("nbr:logs"), prefix);
    ASSERT_EQ(shown.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(shown[i].message, prefix + std::to_string(i));
      if (i > 0) {
        EXPECT_EQ(shown[i].number, shown[i - 1].number + 1);
      }
    }
  }

  std::vector<Json> batchesWithState(const std::string& state) const {
    std::vector<Json> out;
    for (const auto& e : page_.named("nbr:logs")) {
      if (e.payload["state"] == state) out.push_back(e.payload);
    }
    return out;
  }

  EventRecorder page_;  // outlives the bridge, which emits into it
  std::optional<backendclient::Client> client_;
  std::unique_ptr<LogStreamBridge> bridge_;
};

TEST_F(LogStreamBridgeTest, WithoutClientOrPageNothingStarts) {
  struct Case {
    const char* name;
    bool withClient;
    bool withSink;
  };
  for (const Case& c : {Case{"no client", false, true}, Case{"no event sink", true, false}}) {
    SCOPED_TRACE(c.name);
    LogStreamBridge bridge(c.withClient ? &*client_ : nullptr, c.withSink ? page_.sink() : EmitTextFn{}, fast());
    Json batch = toJson(bridge.StartLogStream("ipc", 0));
    EXPECT_EQ(batch, Json::parse(R"({"state":"offline","message":"日志事件桥不可用"})"));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(streamRequests(), 0u);
}

TEST_F(LogStreamBridgeTest, OneBridgePerPolicyAndTheCacheAfterANumber) {
  LogStreamBridge& bridge = startBridge();
  Json first = toJson(bridge.StartLogStream("ipc", 0));
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_EQ(first["message"], "正在连接内存日志流");

  appendLogs("m-", 5);
  ASSERT_TRUE(page_.waitFor(shows("m-", 5)));
  Json connected = page_.named("nbr:logs").front().payload;
  EXPECT_EQ(connected, Json::parse(R"({"state":"live","message":"日志流已连接"})"));

  LogBatch again = bridge.StartLogStream("ipc", 0);
  EXPECT_EQ(again.state, "live");
  EXPECT_EQ(again.message, "日志流已连接");
  ASSERT_TRUE(again.events);
  const uint64_t last = again.events->back().cursor;
  for (size_t i = 0; i < again.events->size(); ++i) {
    const auto& e = (*again.events)[i];
    EXPECT_EQ(e.type, "log");
    EXPECT_EQ(e.cursor, i + 1);
    ASSERT_TRUE(e.entry);
    EXPECT_EQ(e.entry->cursor, e.cursor);  // the program's number, not the daemon's
  }
  EXPECT_EQ(again.events->back().entry->message, "m-4");
  EXPECT_EQ(streamRequests(), 1u);

  EXPECT_FALSE(toJson(bridge.StartLogStream("ipc", last)).contains("events"));
  LogBatch tail = bridge.StartLogStream("ipc", last - 2);
  ASSERT_TRUE(tail.events);
  ASSERT_EQ(tail.events->size(), 2u);
  EXPECT_EQ(tail.events->front().cursor, last - 1);

  // Another policy replaces the bridge; the numbering goes on and the daemon's retained entries
  // come again under new numbers.
  bridge.StartLogStream("tcp", 0);
  ASSERT_TRUE(page_.waitFor(shows("m-", 10)));
  auto shown = shownEntries(page_.named("nbr:logs"), "m-");
  EXPECT_EQ(shown[5].message, "m-0");
  EXPECT_GT(shown[5].number, last);
  EXPECT_EQ(streamRequests(), 2u);
}

// Without a page the bridge sends nothing but keeps numbering and caching, so a page that opens
// later gets the same entries under the same numbers as one that was there all along.
TEST_F(LogStreamBridgeTest, WithoutAPageNothingIsSentAndTheNumbersGoOn) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  bridge_ = std::make_unique<LogStreamBridge>(&*client_, page_.sink(), fast(), common::Context::background(),
                                              [open] { return open->load(); });
  // The cached entries of this test, by message.
  auto cached = [&] {
    std::vector<Shown> out;
    LogBatch batch = bridge_->StartLogStream("ipc", 0);
    for (const auto& e : batch.events.value_or(std::vector<backendclient::LogStreamEvent>{})) {
      if (e.entry && (e.entry->message.rfind("closed-", 0) == 0 || e.entry->message.rfind("open-", 0) == 0))
        out.push_back({e.cursor, e.entry->message});
    }
    return out;
  };
  cached();
  appendLogs("closed-", 5);
  for (int i = 0; i < 500 && cached().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cached().size(), 5u);
  EXPECT_TRUE(page_.named("nbr:logs").empty());

  open->store(true);
  appendLogs("open-", 3);
  ASSERT_TRUE(page_.waitFor(shows("open-", 3)));
  expectEachOnceInOrder("open-", 3);
  EXPECT_TRUE(shownEntries(page_.named("nbr:logs"), "closed-").empty());
  auto all = cached();
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].message, i < 5 ? "closed-" + std::to_string(i) : "open-" + std::to_string(i - 5));
    if (i > 0) {
      EXPECT_EQ(all[i].number, all[i - 1].number + 1);
    }
  }
  EXPECT_EQ(shownEntries(page_.named("nbr:logs"), "open-").front().number, all[5].number);
}

TEST_F(LogStreamBridgeTest, DroppedStreamsResumeWithoutLossOrRepeat) {
  simdaemon::StreamFault drop;
  drop.dropAfterLines = 4;
  daemon_->setStreamFault("logs", drop);
  // Under "auto" a stream dropped on the socket is repeated over TCP from the attempt's cursor.
  for (const std::string policy : {"ipc", "auto"}) {
    SCOPED_TRACE(policy);
    bridge_.reset();  // the last case's bridge would read this case's entries too
    page_.clear();
    const std::string prefix = policy + "-";
    appendLogs(prefix, 40);
    LogStreamBridge& bridge = startBridge();
    bridge.StartLogStream(policy, 0);
    ASSERT_TRUE(page_.waitFor(shows(prefix, 40)));
    std::this_thread::sleep_for(100ms);  // a repeat would show up by now
    expectEachOnceInOrder(prefix, 40);
    auto reconnecting = batchesWithState("reconnecting");
    ASSERT_GE(reconnecting.size(), 5u);
    EXPECT_EQ(reconnecting.front()["errorCode"], "log_stream_disconnected");
    EXPECT_EQ(reconnecting.front()["message"].get<std::string>().rfind("日志流已断开，正在从上次 cursor 重连", 0), 0u);
    EXPECT_FALSE(reconnecting.front().contains("events"));
  }
}

TEST_F(LogStreamBridgeTest, SilentStreamTimesOutAndAGapSkipsToTheOldestEntry) {
  daemon_->setHeartbeatInterval(50ms);
  daemon_->setLogCapacity(20);
  LogBridgeTimings timings = fast();
  timings.heartbeatTimeout = 400ms;
  LogStreamBridge& bridge = startBridge(timings);
  appendLogs("a-", 5);
  bridge.StartLogStream("ipc", 0);
  ASSERT_TRUE(page_.waitFor(shows("a-", 5)));

  // Silence, while the ring moves on past the bridge's cursor.
  simdaemon::StreamFault silent;
  silent.silent = true;
  auto silenceStarted = std::chrono::steady_clock::now();
  daemon_->setStreamFault("logs", silent);
  std::this_thread::sleep_for(20ms);
  appendLogs("b-", 50);
  const uint64_t earliest = daemon_->latestLogCursor() - 19;
  auto timedOut = [](const EventRecorder::Events& events) {
    for (const auto& e : events) {
      if (e.payload["state"] == "reconnecting") return true;
    }
    return false;
  };
  ASSERT_TRUE(page_.waitFor(timedOut, 3s));
  // The last heartbeat came at most 50 ms before the silence.
  EXPECT_GE(std::chrono::steady_clock::now() - silenceStarted, 340ms);
  EXPECT_EQ(batchesWithState("reconnecting").front(),
            Json::parse(R"({"state":"reconnecting","errorCode":"log_stream_disconnected",)"
                        R"("message":"日志流已断开，正在从上次 cursor 重连：日志流心跳超时"})"));

  // The next stream answers the stale cursor with a gap and ends; the attempt after it asks for
  // the entries from the oldest one still held.
  simdaemon::StreamFault endAfterGap;
  endAfterGap.endAfterLines = 1;
  daemon_->setStreamFault("logs", endAfterGap);
  ASSERT_TRUE(page_.waitFor(shows("b-", 1), 3s));
  daemon_->clearStreamFaults();
  ASSERT_TRUE(page_.waitFor(shows("b-", 20), 3s));
  std::this_thread::sleep_for(100ms);

  auto shownA = shownEntries(page_.named("nbr:logs"), "a-");
  auto shownB = shownEntries(page_.named("nbr:logs"), "b-");
  ASSERT_EQ(shownB.size(), 20u);
  EXPECT_EQ(shownB.front().message, "b-30");
  EXPECT_EQ(shownB.back().message, "b-49");
  EXPECT_EQ(shownB.front().number, shownA.back().number + 1);
  for (const auto& e : page_.named("nbr:logs")) {
    for (const Json& event : e.payload.value("events", Json::array())) EXPECT_NE(event["type"], "gap");
  }
  auto targets = streamTargets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v1/logs/stream?after=" + std::to_string(earliest - 1)),
            targets.end());
}

TEST_F(LogStreamBridgeTest, CacheKeepsTheNewestThousand) {
  appendLogs("c-", 1500);
  LogStreamBridge& bridge = startBridge();
  bridge.StartLogStream("ipc", 0);
  ASSERT_TRUE(page_.waitFor(shows("c-", 1500)));
  LogBatch cached = bridge.StartLogStream("ipc", 0);
  ASSERT_TRUE(cached.events);
  ASSERT_EQ(cached.events->size(), 1000u);
  EXPECT_EQ(cached.events->back().entry->message, "c-1499");
  EXPECT_EQ(cached.events->front().entry->message, "c-500");
  EXPECT_EQ(cached.events->back().cursor - cached.events->front().cursor, 999u);
}

// Sizes of the batches that carried entries with the prefix.
std::vector<size_t> batchSizes(const EventRecorder::Events& events, const std::string& prefix) {
  std::vector<size_t> sizes;
  for (const auto& e : events) {
    size_t n = shownEntries({e}, prefix).size();
    if (n > 0) sizes.push_back(n);
  }
  return sizes;
}

TEST_F(LogStreamBridgeTest, PacingFollowsVisibility) {
  LogBridgeTimings timings = fast();
  timings.visibleFlush = 300ms;
  // Far beyond what any step below may take on a busy machine: an entry shown before it came
  // from a flush, not from the slow tick.
  timings.hiddenFlush = 20s;
  LogStreamBridge& bridge = startBridge(timings);
  bridge.StartLogStream("ipc", 0);
  ASSERT_TRUE(page_.waitFor([](const auto& events) { return !events.empty(); }));
  std::this_thread::sleep_for(400ms);  // whatever the daemon held has gone out
  page_.clear();

  // Visible: full batches of 100 at once, the rest at the next tick. (Entries appended in one
  // go reach the bridge together.)
  daemon_->appendSyntheticLogs(150);
  ASSERT_TRUE(page_.waitFor(shows("", 150)));
  // A busy machine may hand the remainder over in more than one read: only the first batch's
  // size is the pacing's.
  std::vector<size_t> visible = batchSizes(page_.named("nbr:logs"), "");
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible.front(), 100u);
  EXPECT_EQ(std::accumulate(visible.begin(), visible.end(), size_t{0}), 150u);

  // Hidden: batches of 1000; pending entries wait for the slow tick...
  page_.clear();
  bridge.SetLogStreamVisible(false);
  daemon_->appendSyntheticLogs(1030);
  ASSERT_TRUE(page_.waitFor(shows("", 1000), 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(shownEntries(page_.named("nbr:logs"), "").size(), 1000u);
  // ...unless the page becomes visible, which flushes them at once.
  auto shownAt = std::chrono::steady_clock::now();
  bridge.SetLogStreamVisible(true);
  ASSERT_TRUE(page_.waitFor(shows("", 1030), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - shownAt, 5s);
  EXPECT_EQ(batchSizes(page_.named("nbr:logs"), ""), (std::vector<size_t>{1000, 30}));
}

TEST_F(LogStreamBridgeTest, StopEndsABridgeBlockedOnASlowPage) {
  // A page that takes long per batch fills the queue and blocks the reader on it.
  std::atomic<bool> slow{true};
  std::atomic<int> batches{0};
  auto sink = [&](const std::string&, std::string) {
    ++batches;
    if (slow) std::this_thread::sleep_for(20ms);
  };
  LogBridgeTimings timings = fast();
  timings.visibleFlush = 1ms;
  auto bridge = std::make_unique<LogStreamBridge>(&*client_, sink, timings);
  daemon_->appendSyntheticLogs(5000);
  bridge->StartLogStream("ipc", 0);
  while (batches < 5) std::this_thread::sleep_for(5ms);
  auto stopping = std::chrono::steady_clock::now();
  bridge->StopLogStream();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  slow = false;
  bridge.reset();
}

}  // namespace
}  // namespace nbr::frontend
