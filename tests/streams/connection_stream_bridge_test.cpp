// The connection bridge against the simulated daemon, with shortened timings.

#include "frontend/streams/connection_stream_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "event_recorder.h"
#include "sim_fixture.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
using common::Json;
using testing::EventRecorder;

using Predicate = std::function<bool(const EventRecorder::Events&)>;

// Runs ConnectionStreamBridge end to end: the tests act on a simulated daemon, the bridge follows
// it through a client, and its batches and traffic records land in an EventRecorder that stands in
// for the page. A test usually starts the stream, waits for the reset batch that carries the whole
// table, then causes a change and waits for the batch that shows it. Waiting looks at all events
// recorded so far, so the recorder is cleared before a step whose result an earlier event could
// already match.
bool hasUpsert(const Json& batch, const std::string& id, const std::string& state = "") {
  // A batch may lack the "upserts" key; the default makes that count as no match.
  for (const Json& s : batch.value("upserts", Json::array())) {
    if (s["id"] == id && (state.empty() || s["state"] == state)) return true;
  }
  return false;
}

// Some "nbr:connections" batch satisfies `want`.
Predicate batchWhere(std::function<bool(const Json&)> want) {
  // Takes `want` by copy because the returned predicate outlives this call.
  return [want](const EventRecorder::Events& events) {
    for (const auto& e : events) {
      if (e.name == "nbr:connections" && want(e.payload)) return true;
    }
    return false;
  };
}

class ConnectionStreamBridgeTest : public testing::SimDaemonTest {
 protected:
  void SetUp() override {
    SimDaemonTest::SetUp();
    client_.emplace(client());
  }
  // The bridge holds a pointer to client_ and a sink that captures page_, so it is destroyed
  // first, while both still exist.
  void TearDown() override { bridge_.reset(); }

  // The visible and hidden flush intervals lie far apart (100 ms and 1500 ms), so a test can tell
  // which one is in force by waiting a time between them.
  static ConnectionBridgeTimings fast() {
    ConnectionBridgeTimings t;
    t.visibleFlush = 100ms;
    t.hiddenFlush = 1500ms;
    t.trafficInterval = 200ms;
    t.reconnectDelay = 20ms;
    return t;
  }

  // Leaves the call to StartConnectionStream to the test, which can thus prepare daemon state or
  // faults first. A test that wants other timings changes a copy of fast().
  ConnectionStreamBridge& startBridge(ConnectionBridgeTimings timings = fast()) {
    bridge_ = std::make_unique<ConnectionStreamBridge>(&*client_, page_.sink(), timings);
    return *bridge_;
  }

  std::vector<Json> batches() const {
    std::vector<Json> out;
    for (const auto& e : page_.named("nbr:connections")) out.push_back(e.payload);
    return out;
  }

  // Matches by prefix, so a target with a query string after the path counts as well. Each
  // comparison adds 0 or 1.
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& e : daemon_->journal()) n += e.target.rfind(path, 0) == 0;
    return n;
  }

  // Declaration order matters: members are destroyed in reverse, so the bridge goes before the
  // client and the recorder it uses.
  EventRecorder page_;
  std::optional<backendclient::Client> client_;
  std::unique_ptr<ConnectionStreamBridge> bridge_;
};

TEST_F(ConnectionStreamBridgeTest, SnapshotThenStreamedChanges) {
  // Without a client the start call still answers with a complete batch, marked as a reset, in
  // state "offline".
  ConnectionStreamBridge offline(nullptr, page_.sink(), fast());
  Json none = toJson(offline.StartConnectionStream("ipc"));
  EXPECT_EQ(none["state"], "offline");
  EXPECT_EQ(none["message"], "连接事件桥不可用");
  EXPECT_TRUE(none["reset"]);

  // Both sessions exist before the bridge starts, so they must arrive through the snapshot: a as
  // open, b as finished.
  const std::string a = daemon_->openConnection("a.example");
  const std::string b = daemon_->openConnection("b.example");
  daemon_->closeConnection(b);
  ConnectionStreamBridge& bridge = startBridge();
  // The return value reports only "connecting"; the table follows later as an event.
  Json first = toJson(bridge.StartConnectionStream("ipc"));
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_EQ(first["message"], "正在连接转发会话流");

  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));
  // Taking the first batch also checks that nothing was sent to the page ahead of the reset.
  Json reset = batches().front();
  EXPECT_EQ(reset["state"], "live");
  EXPECT_EQ(reset["message"], "连接流已连接");
  EXPECT_EQ(reset["epoch"], daemon_->connectionEpoch());
  ASSERT_EQ(reset["upserts"].size(), 2u);
  EXPECT_EQ(reset["upserts"][0]["id"], a);  // open sessions first, then the finished ones
  EXPECT_EQ(reset["upserts"][1]["id"], b);
  EXPECT_EQ(reset["activeCount"], 1);
  EXPECT_EQ(reset["recentCount"], 1);

  const std::string c = daemon_->openConnection("c.example");
  // The checks below expect the new session and its 10 bytes in one batch, so keep this call right
  // behind the open, well inside the 100 ms flush.
  daemon_->addConnectionTraffic(c, 10, 20);
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, c); })));
  Json change = batches().back();
  EXPECT_FALSE(change["reset"]);
  EXPECT_EQ(change["state"], "live");
  EXPECT_EQ(change["activeCount"], 2);
  EXPECT_EQ(change["uploadTotalBytes"], 10u);
  EXPECT_FALSE(change.contains("removed"));

  // Asking again joins the running bridge and gets the mirrored table.
  Json again = toJson(bridge.StartConnectionStream("ipc"));
  EXPECT_EQ(again["state"], "live");
  EXPECT_EQ(again["upserts"].size(), 3u);
  EXPECT_EQ(again["cursor"], change["cursor"]);
  // Still one request each: the second start call was answered from the mirror, without another
  // snapshot or stream.
  EXPECT_EQ(requestsTo("/v1/connections/snapshot"), 1u);
  EXPECT_EQ(requestsTo("/v1/connections/stream"), 1u);
}

// Without a page the bridge sends nothing but keeps its mirror, so a page that opens later gets
// the table as it is and the changes from then on.
TEST_F(ConnectionStreamBridgeTest, WithoutAPageNothingIsSentAndTheMirrorFollows) {
  // Shared and atomic because the bridge keeps the callback until TearDown, after this test body
  // has ended, and may call it while the test changes the flag.
  auto open = std::make_shared<std::atomic<bool>>(false);
  bridge_ = std::make_unique<ConnectionStreamBridge>(&*client_, page_.sink(), fast(), common::Context::background(),
                                                     [open] { return open->load(); });
  const std::string a = daemon_->openConnection("a.example");
  bridge_->StartConnectionStream("ipc");
  const std::string b = daemon_->openConnection("b.example");
  daemon_->addConnectionTraffic(b, 10, 20);
  daemon_->closeConnection(a);
  // No events arrive while the page is closed, so the mirror is read through repeated start calls,
  // which return the current table.
  auto mirrored = [&] {
    Json table = toJson(bridge_->StartConnectionStream("ipc"));
    return table["state"] == "live" && hasUpsert(table, a, "closed") && hasUpsert(table, b, "active");
  };
  // Polls for up to about 5 seconds (500 times 10 ms); the assertion after it reports a mirror
  // that did not catch up.
  for (int i = 0; i < 500 && !mirrored(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(mirrored());
  std::this_thread::sleep_for(300ms);  // past a traffic interval and a visible flush
  EXPECT_TRUE(page_.named("nbr:connections").empty());
  EXPECT_TRUE(page_.named("nbr:traffic").empty());

  open->store(true);
  const std::string c = daemon_->openConnection("c.example");
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& batch) { return hasUpsert(batch, c); })));
  Json table = toJson(bridge_->StartConnectionStream("ipc"));
  // The closed a plus the open b and c: three rows, two of them active. The 10 bytes were counted
  // while no page was open.
  EXPECT_EQ(table["upserts"].size(), 3u);
  EXPECT_EQ(table["uploadTotalBytes"], 10u);
  EXPECT_EQ(table["activeCount"], 2);
}

TEST_F(ConnectionStreamBridgeTest, SessionsChangedWithinOneFlushArriveOnce) {
  ConnectionBridgeTimings timings = fast();
  // Long enough for the open, three traffic changes 20 ms apart and the close to fall into one
  // flush.
  timings.visibleFlush = 1s;
  ConnectionStreamBridge& bridge = startBridge(timings);
  bridge.StartConnectionStream("ipc");
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));
  page_.clear();

  const std::string kept = daemon_->openConnection("kept.example");
  const std::string gone = daemon_->openConnection("gone.example");
  for (int i = 0; i < 3; ++i) {
    daemon_->addConnectionTraffic(kept, 1, 1);
    std::this_thread::sleep_for(20ms);  // separate stream lines
  }
  daemon_->closeConnection(kept);
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, kept, "closed"); }), 3s));
  // Counts batches that mention the session, not changes to it: five changes must give exactly
  // one.
  size_t appearances = 0;
  for (const Json& b : batches()) appearances += hasUpsert(b, kept);
  EXPECT_EQ(appearances, 1u);
  const Json closing = batches().back();
  for (const Json& s : closing["upserts"]) {
    if (s["id"] == kept) {
      // Three additions of one byte: the merged row carries the final count, not the first or an
      // intermediate one.
      EXPECT_EQ(s["uploadBytes"], 3u);
    }
  }
  EXPECT_TRUE(hasUpsert(closing, gone, "active"));

  // The daemon keeps 200 finished sessions and removes older ones: the oldest reaches the page
  // only as removed, and the mirror drops it.
  page_.clear();
  // "kept" is already finished, so 200 more make 201, one above the daemon's limit, and "kept" as
  // the oldest is dropped.
  for (int i = 0; i < 200; ++i) daemon_->closeConnection(daemon_->openConnection("x.example"));
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) {
                              for (const Json& id : b.value("removed", Json::array())) {
                                if (id == kept) return true;
                              }
                              return false;
                            }),
                            3s));
  for (const Json& b : batches()) EXPECT_FALSE(hasUpsert(b, kept));
  Json table = toJson(bridge.StartConnectionStream("ipc"));
  EXPECT_EQ(table["upserts"].size(), 201u);  // "gone" is open; 200 finished
  EXPECT_FALSE(hasUpsert(table, kept));
}

TEST_F(ConnectionStreamBridgeTest, EpochChangesAndGapsTakeANewSnapshotAtOnce) {
  struct Case {
    const char* name;
    std::function<void(simdaemon::SimDaemon&)> cause;
    bool newEpoch;
  };
  // The cases run one after another on the same bridge, so each also shows that it recovered from
  // the one before.
  const Case cases[] = {
      {"the table changes epoch", [](simdaemon::SimDaemon& d) { d.changeConnectionEpoch(); }, true},
      {"an epoch change seen by the stream",
       [](simdaemon::SimDaemon& d) {
         simdaemon::StreamFault f;
         f.epochChange = true;
         d.setStreamFault("connections", f);
       },
       true},
      {"a gap (the cursor is stale)",
       [](simdaemon::SimDaemon& d) {
         simdaemon::StreamFault f;
         f.gap = true;
         d.setStreamFault("connections", f);
       },
       false},
  };
  ConnectionStreamBridge& bridge = startBridge();
  bridge.StartConnectionStream("auto");
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = daemon_->connectionEpoch();
    const size_t snapshots = requestsTo("/v1/connections/snapshot");
    // This session shows which table the next reset describes: a new epoch comes without it, while
    // a gap within the same epoch still lists it.
    const std::string id = daemon_->openConnection("before.example");
    ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, id); })));
    // Removes earlier resets, which would otherwise satisfy the wait below at once.
    page_.clear();
    c.cause(*daemon_);
    ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));
    // Leaves time for a stray "reconnecting" batch or a second snapshot request to show up before
    // the checks.
    std::this_thread::sleep_for(50ms);
    auto seen = batches();
    for (const Json& b : seen) EXPECT_NE(b["state"], "reconnecting");
    Json reset = seen.back();
    EXPECT_EQ(reset["reset"], true);
    EXPECT_EQ(reset["epoch"], daemon_->connectionEpoch());
    EXPECT_EQ(reset["epoch"] != before, c.newEpoch);
    EXPECT_EQ(hasUpsert(reset, id), !c.newEpoch);
    // Exactly one more request: the bridge must neither skip the new snapshot nor fetch it
    // repeatedly.
    EXPECT_EQ(requestsTo("/v1/connections/snapshot"), snapshots + 1);

    // The stream goes on from the new snapshot.
    const std::string after = daemon_->openConnection("after.example");
    ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, after); })));
    EXPECT_EQ(batches().back()["epoch"], daemon_->connectionEpoch());
  }
}

TEST_F(ConnectionStreamBridgeTest, FailuresReportReconnectingAndRecover) {
  // At 50 ms, about eight heartbeats fit into the 400 ms time-out, so a healthy stream is not
  // given up when one comes late.
  daemon_->setHeartbeatInterval(50ms);
  ConnectionBridgeTimings timings = fast();
  timings.heartbeatTimeout = 400ms;
  simdaemon::Fault snapshotDown = fault("/v1/connections/snapshot", "*");
  snapshotDown.status = 500;
  // Both failures are used up by the first attempt, so the retry gets its snapshot and the reset
  // can follow.
  snapshotDown.times = 2;  // the socket and the TCP repeat
  daemon_->addFault(snapshotDown);
  ConnectionStreamBridge& bridge = startBridge(timings);
  bridge.StartConnectionStream("auto");
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));
  Json failed = batches().front();
  EXPECT_EQ(failed["state"], "reconnecting");
  EXPECT_EQ(failed["errorCode"], "connection_snapshot_unavailable");
  // Only the fixed start is compared, since the cause of the failure is appended to it.
  EXPECT_EQ(failed["message"].get<std::string>().rfind("连接快照不可用，正在重试：", 0), 0u);
  EXPECT_FALSE(failed["reset"]);

  // A silent stream is given up after the heartbeat time-out and followed by a new snapshot.
  page_.clear();
  simdaemon::StreamFault silent;
  silent.silent = true;
  daemon_->setStreamFault("connections", silent);
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["state"] == "reconnecting"; }), 3s));
  Json reconnecting = batches().front();
  EXPECT_EQ(reconnecting["errorCode"], "connection_stream_disconnected");
  EXPECT_EQ(reconnecting["message"], "连接流已断开，正在从当前快照重连：连接流心跳超时");
  // The fault has to go before the wait for recovery, so that the new stream is not silent as
  // well.
  daemon_->clearStreamFaults();
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; }), 3s));
  EXPECT_EQ(batches().back()["state"], "live");

  // A clean end of the stream is reported without a cause.
  page_.clear();
  simdaemon::StreamFault end;
  // Zero lines: the stream ends before it delivers anything, and without an error.
  end.endAfterLines = 0;
  daemon_->setStreamFault("connections", end);
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["state"] == "reconnecting"; }), 3s));
  // Compared as a whole: unlike the heartbeat case above, no colon and cause may follow.
  EXPECT_EQ(batches().front()["message"], "连接流已断开，正在从当前快照重连");
  daemon_->clearStreamFaults();
}

TEST_F(ConnectionStreamBridgeTest, TrafficRecordsOnlyOnChangeAndAtMostOncePerInterval) {
  ConnectionStreamBridge& bridge = startBridge();
  bridge.StartConnectionStream("ipc");
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));

  // Sessions come and go without traffic: the counters stay, so no record.
  for (int i = 0; i < 20; ++i) {
    daemon_->closeConnection(daemon_->openConnection("quiet.example"));
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(page_.named("nbr:traffic").empty());

  const std::string busy = daemon_->openConnection("busy.example");
  // Adds up to 10000 bytes up and 100000 down over at least one second. At one record per 200 ms
  // that makes roughly five or six, hence the bounds of 3 and 8 below.
  for (int i = 0; i < 100; ++i) {
    daemon_->addConnectionTraffic(busy, 100, 1000);
    std::this_thread::sleep_for(10ms);
  }
  // The traffic ticker sends the last totals once the interval allows.
  ASSERT_TRUE(page_.waitFor(
      [](const EventRecorder::Events& events) {
        for (const auto& e : events) {
          // The total reaches 10000 only with the last addition, so this waits for the closing
          // record, not for one from the middle of the run.
          if (e.name == "nbr:traffic" && e.payload["uploadTotalBytes"] == 10000u) return true;
        }
        return false;
      },
      2s));
  auto records = page_.named("nbr:traffic");
  ASSERT_GE(records.size(), 3u);
  EXPECT_LE(records.size(), 8u);
  for (size_t i = 1; i < records.size(); ++i) {
    // Slightly under the 200 ms interval, because the times are taken on arrival at the recorder
    // and can shift a little.
    EXPECT_GE(records[i].at - records[i - 1].at, 190ms);
    // Strictly greater: a record that repeats the previous total fails here.
    EXPECT_GT(records[i].payload["uploadTotalBytes"], records[i - 1].payload["uploadTotalBytes"]);
    EXPECT_GE(records[i].payload["sampledAt"].get<int64_t>(), records[i - 1].payload["sampledAt"].get<int64_t>());
  }
  Json last = records.back().payload;
  EXPECT_EQ(last["epoch"], daemon_->connectionEpoch());
  EXPECT_EQ(last["downloadTotalBytes"], 100000u);
  const std::vector<std::string> keys{
      "epoch", "cursor", "sampledAt", "trafficGeneration", "uploadTotalBytes", "downloadTotalBytes"};
  std::vector<std::string> got;
  for (auto it = last.begin(); it != last.end(); ++it) got.push_back(it.key());
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(got, keys);
}

TEST_F(ConnectionStreamBridgeTest, HiddenPageGetsSlowFlushesUntilShown) {
  ConnectionStreamBridge& bridge = startBridge();
  bridge.StartConnectionStream("ipc");
  ASSERT_TRUE(page_.waitFor(batchWhere([](const Json& b) { return b["reset"] == true; })));
  bridge.SetConnectionStreamVisible(false);
  // Lets anything sent around the switch arrive, so that clear() removes it and the silence
  // checked below belongs to the hidden state.
  std::this_thread::sleep_for(50ms);
  page_.clear();
  const std::string id = daemon_->openConnection("hidden.example");
  std::this_thread::sleep_for(500ms);  // several visible intervals, well within the hidden one
  EXPECT_TRUE(batches().empty());
  auto shownAt = std::chrono::steady_clock::now();
  bridge.SetConnectionStreamVisible(true);
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, id); }), 1s));
  // Below the 100 ms visible interval: showing the page must flush what is waiting, not merely
  // begin a new visible interval.
  EXPECT_LT(std::chrono::steady_clock::now() - shownAt, 80ms);
}

TEST_F(ConnectionStreamBridgeTest, Disconnects) {
  const std::string one = daemon_->openConnection("one.example");
  const std::string two = daemon_->openConnection("two.example");
  ConnectionStreamBridge& bridge = startBridge();
  bridge.StartConnectionStream("ipc");
  const std::string epoch = daemon_->connectionEpoch();

  struct Case {
    const char* name;
    std::string epoch;
    std::string id;
    bool ok;
    std::string errorCode;
  };
  // The refused calls come first, so "one" is still open when the last row disconnects it.
  const Case cases[] = {
      {"another epoch", "epoch-0", one, false, "connection_epoch_mismatch"},
      {"unknown session", epoch, "tcp/nope/1", false, "connection_not_found"},
      {"open session", epoch, one, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = bridge.DisconnectConnection("ipc", c.epoch, c.id);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.errorCode, c.errorCode);
    if (c.ok) {
      EXPECT_EQ(result.session.state, "closed");
    }
  }
  // The closing also has to reach the page through the stream, not just the caller through the
  // result.
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, one, "closed"); })));

  auto all = bridge.DisconnectAllConnections("ipc", epoch);
  EXPECT_TRUE(all.ok) << all.message;
  // "one" is already closed, which leaves "two" as the single session to accept.
  EXPECT_EQ(all.accepted, 1);
  ASSERT_TRUE(page_.waitFor(batchWhere([&](const Json& b) { return hasUpsert(b, two, "closed"); })));

  // Without a client both disconnect calls return an error result at once, whatever epoch or id
  // they are given.
  ConnectionStreamBridge unconfigured(nullptr, page_.sink(), fast());
  auto none = unconfigured.DisconnectConnection("ipc", epoch, two);
  EXPECT_EQ(none.errorCode, "platform_paths_unavailable");
  EXPECT_EQ(none.message, "无法定位控制服务目录");
  EXPECT_EQ(unconfigured.DisconnectAllConnections("ipc", epoch).errorCode, "platform_paths_unavailable");
}

}  // namespace
}  // namespace nbr::frontend
