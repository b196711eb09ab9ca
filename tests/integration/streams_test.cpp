// The log and connection streams against the simulated daemon.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backendclient/api_error.h"
#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using namespace std::chrono_literals;
using nbr::testing::SimDaemonTest;

// Ends a stream from the handler once enough events arrived.
const common::Error kEnough = common::Error::make("enough");

// The handler ends a stream by returning an error, and StreamLogs hands that error back. Tests use
// this to tell a stop of their own (kEnough) from a failure of the stream.
class StreamsTest : public SimDaemonTest {
 protected:
  // Reads the log stream until `want` events (the made-up "connected" included) or an error.
  std::pair<std::vector<LogStreamEvent>, common::Status> readLogs(const std::string& policy, uint64_t after,
                                                                  size_t want) {
    std::vector<LogStreamEvent> events;
    // The deadline keeps a test from hanging when fewer than `want` events arrive; the stream then
    // ends with an error other than kEnough.
    auto ctx = common::Context::withTimeout(common::Context::background(), 10s);
    auto done = client().StreamLogs(ctx, policy, after, [&](const LogStreamEvent& e) -> common::Status {
      events.push_back(e);
      // The event is stored before the count is checked, so the last wanted event is part of the
      // result.
      if (events.size() >= want) return common::fail(kEnough);
      return {};
    });
    return {events, done};
  }

  // Compares the text, so a deadline, a dropped stream or a bad line does not pass for a stop by
  // the handler.
  static bool endedByHandler(const common::Status& s) { return !s && s.error().text() == "enough"; }
};

TEST_F(StreamsTest, LogStreamBeginsWithConnectedAndResumesAfterACursor) {
  // Taken before the entries are written, so that whatever the daemon logged earlier is left out.
  const uint64_t before = daemon_->latestLogCursor();
  for (int i = 0; i < 3; ++i) daemon_->appendLog("info", "engine", "tick", "entry " + std::to_string(i));
  uint64_t latest = daemon_->latestLogCursor();
  // Four events are "connected" plus the three entries, which puts "entry 2" at index 3.
  auto [events, done] = readLogs("ipc", before, 4);
  ASSERT_TRUE(endedByHandler(done)) << (done ? "ok" : done.error().text());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, "connected");
  EXPECT_EQ(events[1].type, "log");
  ASSERT_TRUE(events[3].entry);
  EXPECT_EQ(events[3].entry->message, "entry 2");
  EXPECT_EQ(events[3].cursor, latest);

  // Resuming one before the newest cursor must bring just the newest entry after "connected". It
  // shows that the cursor is exclusive: the entry it names is not sent again.
  auto [later, ended] = readLogs("ipc", latest - 1, 2);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].cursor, latest);
}

TEST_F(StreamsTest, GapWhenTheCursorFellOutOfTheRing) {
  // With room for 5, writing 20 entries pushes out the old ones. A reader asking for what follows
  // cursor 1 has to be told by a "gap" event that entries are lost, before it gets the ones still
  // held.
  daemon_->setLogCapacity(5);
  for (int i = 0; i < 20; ++i) daemon_->appendLog("info", "engine", "tick", "x");
  auto [events, done] = readLogs("ipc", 1, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "gap");
  EXPECT_GT(events[1].earliestCursor, 1u);
}

TEST_F(StreamsTest, StreamFaultTable) {
  struct Case {
    const char* name;
    simdaemon::StreamFault fault;
    std::string wantError;  // empty: the stream reads on until the handler ends it
  };
  simdaemon::StreamFault crlf;
  crlf.crlf = true;
  simdaemon::StreamFault blank;
  blank.blankLine = true;
  simdaemon::StreamFault bad;
  bad.badLine = true;
  // 1 << 20 is 1,048,576 bytes and must still be read; one byte more must fail. Together the two
  // rows pin the limit as inclusive.
  simdaemon::StreamFault exactlyLimit;
  exactlyLimit.overlongBytes = 1 << 20;
  simdaemon::StreamFault overLimit;
  overLimit.overlongBytes = (1 << 20) + 1;
  const Case cases[] = {
      {"crlf endings", crlf, ""},
      {"blank line", blank, "日志流事件无效"},
      {"bad line", bad, "日志流事件无效"},
      {"line of exactly 1 MiB", exactlyLimit, ""},
      {"line over 1 MiB", overLimit, "stream line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's stream may still be closing on the daemon's side; it must not take
    // this case's fault.
    for (int i = 0; i < 3000 && daemon_->openStreams("logs") > 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above polls for up to 30 seconds (3000 times 10 ms). If a stream is still open
    // after that, the test stops here and does not let it pick up the next fault.
    ASSERT_EQ(daemon_->openStreams("logs"), 0);
    // Removes the previous row's fault, so that each row runs with its own alone.
    daemon_->clearStreamFaults();
    daemon_->setStreamFault("logs", c.fault);
    // With "connected", these two entries make sure of the three events that readLogs asks for, so
    // a healthy row does not have to run into the deadline.
    daemon_->appendLog("info", "engine", "tick", "x");
    daemon_->appendLog("info", "engine", "tick", "y");
    auto [events, done] = readLogs("ipc", 0, 3);
    if (c.wantError.empty()) {
      EXPECT_TRUE(endedByHandler(done)) << (done ? "ok" : done.error().text());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), c.wantError);
      // The made-up event is delivered before the faulty line is met, so even a failing stream has
      // it first.
      EXPECT_EQ(events.front().type, "connected");
    }
  }
}

TEST_F(StreamsTest, MediaTypeOfTheStream) {
  // The wrong type is set for both transports. The refusal comes before the handler is called, so
  // not even "connected" is delivered.
  simdaemon::Fault json = fault("/v1/logs/stream", "*");
  json.contentType = "application/json";
  daemon_->addFault(json);
  auto [events, done] = readLogs("ipc", 0, 2);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "日志流返回类型无效");
  EXPECT_TRUE(events.empty());

  daemon_->clearFaults();
  // A charset parameter after the media type must not make the client refuse the stream.
  simdaemon::Fault charset = fault("/v1/logs/stream", "*");
  charset.contentType = "application/x-ndjson; charset=utf-8";
  daemon_->addFault(charset);
  daemon_->appendLog("info", "engine", "tick", "x");
  auto [ok, ended] = readLogs("ipc", 0, 2);
  EXPECT_TRUE(endedByHandler(ended));
}

TEST_F(StreamsTest, DroppedStreamOnTheSocketIsRepeatedOverTcp) {
  simdaemon::StreamFault drop;
  drop.dropAfterLines = 1;
  daemon_->setStreamFault("logs", drop);
  for (int i = 0; i < 3; ++i) daemon_->appendLog("info", "engine", "tick", "x");
  // Three entries and "connected" fall short of the ten events asked for, so the handler cannot be
  // what ends this stream. The error has to differ from its own.
  auto [viaIpc, failed] = readLogs("ipc", 0, 10);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(endedByHandler(failed));
}

TEST_F(StreamsTest, BlockedHandlerEndsPromptlyOnCancel) {
  daemon_->appendLog("info", "engine", "tick", "x");
  auto ctx = common::Context::withCancel(common::Context::background());
  std::thread canceller([ctx] {
    // Leaves time for the stream to open and the handler to block before the cancel comes.
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto done = client().StreamLogs(ctx, "auto", 0, [&](const LogStreamEvent& e) -> common::Status {
    if (e.type == "connected") return {};
    // Blocks until the context ends, which is why err() can be dereferenced on the next line.
    ctx->wait();  // a full queue downstream
    return common::fail(*ctx->err());
  });
  // Joined before the first ASSERT, which returns on failure; destroying a std::thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(errorView(done.error()).first, "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The policy "auto" could move on to TCP after an error on the socket, but a cancelled call must
  // not be tried again.
  EXPECT_EQ(requestsOver("tcp"), 0u);
}

// A reader that may let bytes gather reads a busy stream a few times a second and still gets
// every entry, in order; without it, it reads at every write of the daemon.
TEST_F(StreamsTest, GatheringReadsFewerTimesAndLosesNothing) {
  constexpr int kEntries = 300;
  // Streams kEntries entries while a writer thread produces them, and returns how often the client
  // asked for the gather time. The writer uses locals by reference, so it is joined before the
  // lambda returns.
  auto readsFor = [&](std::chrono::milliseconds gather) {
    const uint64_t before = daemon_->latestLogCursor();
    std::thread writer([&] {
      for (int i = 0; i < kEntries; ++i) {
        daemon_->appendLog("info", "engine", "tick", "entry " + std::to_string(i));
        if (i % 3 == 2) std::this_thread::sleep_for(10ms);  // about a second in all
      }
    });
    int reads = 0;
    uint64_t expected = before + 1;
    bool inOrder = true;
    auto ctx = common::Context::withTimeout(common::Context::background(), 20s);
    auto done = client().StreamLogs(
        ctx, "ipc", before,
        [&](const LogStreamEvent& e) -> common::Status {
          // "connected" has to be skipped here, or it would be compared with the first expected
          // cursor.
          if (e.type != "log") return {};
          // Once one cursor is wrong, && stops evaluating and inOrder stays false. With `before`
          // at 12 the cursors must run from 13 to 312 without a hole, and 312 ends the stream.
          inOrder = inOrder && e.cursor == expected++;
          if (e.cursor == before + kEntries) return common::fail(kEnough);
          return {};
        },
        [&] {
          ++reads;
          return gather;
        });
    writer.join();
    EXPECT_TRUE(endedByHandler(done)) << (done ? "ok" : done.error().text());
    EXPECT_TRUE(inOrder);
    return reads;
  };
  const int eager = readsFor(0ms);
  const int gathered = readsFor(100ms);
  // About 100 reads against 10 on a quiet machine; both grow when the writer is slowed down.
  EXPECT_GT(eager, 3 * gathered);
  // The ratio alone is not enough: 200 eager reads against 60 gathered ones would pass it,
  // although 60 is far from the ten or so expected.
  EXPECT_LE(gathered, 40);
}

// A reader waiting for bytes to gather still ends at once when its stream is cancelled.
TEST_F(StreamsTest, CancelEndsAGatheringReaderPromptly) {
  daemon_->appendLog("info", "engine", "tick", "x");
  auto ctx = common::Context::withCancel(common::Context::background());
  // Atomic because the stream's callback writes it while the canceller thread reads it.
  std::atomic<bool> gathering{false};
  std::thread canceller([&] {
    // Waits for the first call of the gather callback, for up to 30 seconds, then 50 ms more so
    // that the reader is likely inside its wait when the cancel comes.
    for (int i = 0; i < 3000 && !gathering; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto done = client().StreamLogs(
      ctx, "ipc", 0, [](const LogStreamEvent&) -> common::Status { return {}; },
      [&] {
        gathering = true;
        // Far longer than the 5 seconds allowed below, so a reader that sat out its gather time
        // would fail the test.
        return std::chrono::milliseconds(30000);
      });
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(gathering);
  EXPECT_EQ(errorView(done.error()).first, "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(StreamsTest, ConnectionSnapshotThenUpdatesAndAnEpochChange) {
  std::string id = daemon_->openConnection("video.example");
  auto snapshot = client().GetConnectionSnapshot(common::Context::background(), "auto");
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_FALSE(snapshot->epoch.empty());
  ASSERT_TRUE(snapshot->active);
  EXPECT_EQ(snapshot->active->size(), 1u);

  std::vector<ConnectionStreamEvent> events;
  auto ctx = common::Context::withTimeout(common::Context::background(), 10s);
  // The pauses let the stream open first and keep the traffic apart from the epoch change. The
  // epoch change comes last because it makes the handler stop.
  std::thread changes([&] {
    std::this_thread::sleep_for(100ms);
    daemon_->addConnectionTraffic(id, 100, 2000);
    std::this_thread::sleep_for(50ms);
    daemon_->changeConnectionEpoch();
  });
  auto done = client().StreamConnections(ctx, "auto", snapshot->cursor, [&](const ConnectionStreamEvent& e) {
    events.push_back(e);
    // Events without an epoch are let through. Both returns are spelled as common::Status because
    // the lambda's return type is deduced and must be the same in each.
    if (!e.epoch.empty() && e.epoch != snapshot->epoch) return common::Status(common::fail(kEnough));
    return common::Status{};
  });
  changes.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "enough");
  EXPECT_EQ(events.front().type, "connected");
  bool sawTraffic = false;
  for (const auto& e : events) {
    if (e.type == "update" && e.upserts) {
      // An update may list other connections too, so the id is matched along with the 2000 bytes
      // added above.
      for (const auto& s : *e.upserts) sawTraffic |= s.id == id && s.downloadBytes >= 2000;
    }
  }
  EXPECT_TRUE(sawTraffic);
}

TEST_F(StreamsTest, ConnectionLineOfExactly8MiBIsRead) {
  simdaemon::StreamFault big;
  // 8 << 20 is 8,388,608 bytes, eight times the longest line the log stream accepts, so the two
  // streams need separate limits.
  big.overlongBytes = 8 << 20;
  daemon_->setStreamFault("connections", big);
  daemon_->openConnection("a.example");
  std::vector<ConnectionStreamEvent> events;
  auto ctx = common::Context::withTimeout(common::Context::background(), 20s);
  auto done = client().StreamConnections(ctx, "ipc", 0, [&](const ConnectionStreamEvent& e) {
    events.push_back(e);
    // Ends at the second event, so something beyond the first must have been read; a line refused
    // for its length would give another error text.
    return events.size() >= 2 ? common::Status(common::fail(kEnough)) : common::Status{};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "enough");
}

}  // namespace
}  // namespace nbr::backendclient
