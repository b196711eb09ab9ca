// The log and connection feeds: cursors, gaps, heartbeats, epochs, stream faults and the
// synthetic traffic generator, read with a raw chunked-stream reader.

#include <thread>

#include "raw_stream.h"
#include "sim_daemon_fixture.h"

namespace nbr::simdaemon::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StreamTest : public SimDaemonTest {
 protected:
  RawStream open(const std::string& target, const std::string& transport = "unix") {
    auto s = RawStream::open(where(transport), target, daemon->token());
    EXPECT_TRUE(s.has_value());
    if (!s) std::abort();
    EXPECT_EQ(s->status(), 200);
    EXPECT_EQ(s->headers().at("content-type"), "application/x-ndjson");
    return std::move(*s);
  }

  // The next line as JSON; null on anything else.
  Json next(RawStream& s, std::chrono::milliseconds timeout = 3s) {
    std::string line;
    if (s.nextLine(line, timeout) != RawStream::Result::Line) return Json();
    return Json::parse(line, nullptr, false);
  }

  // The first event within `timeout` for which `pred` holds; null when none came.
  Json nextWhere(RawStream& s, const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      Json e = next(s, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (e.is_null()) return e;
      if (pred(e)) return e;
    }
    return Json();
  }

  Json post(const std::string& target, const Json& body) {
    auto conn = RawConnection::open(where("unix"));
    auto r = conn->exchange(makeRequest("POST", target, daemon->token(), body.dump()));
    if (!r) return Json();
    Json j = Json::parse(r->body, nullptr, false);
    j["status"] = r->status;
    return j;
  }
};

TEST_F(StreamTest, LogStreamSendsEntriesAfterTheCursorGapsAndHeartbeats) {
  startDaemon();
  daemon->setLogCapacity(5);
  daemon->appendSyntheticLogs(20);  // with the start-up entries, the ring now holds the last five
  uint64_t latest = daemon->latestLogCursor();
  auto s = open("/v1/logs/stream?after=1");
  Json gap = next(s);
  EXPECT_EQ(gap["type"], "gap");
  EXPECT_EQ(gap["earliestCursor"], latest - 4);
  for (uint64_t c = latest - 4; c <= latest; ++c) {
    Json e = next(s);
    ASSERT_EQ(e["type"], "log");
    EXPECT_EQ(e["cursor"], c);
    EXPECT_EQ(e["entry"]["cursor"], c);
    EXPECT_EQ(e["entry"]["component"], "proxy");
  }
  daemon->appendLog("warn", "dns", "dns.slow", "上游响应慢");
  Json live = next(s);
  EXPECT_EQ(live["entry"]["message"], "上游响应慢");
  EXPECT_EQ(live["cursor"], latest + 1);

  daemon->setHeartbeatInterval(100ms);
  auto before = Clock::now();
  Json hb = next(s, 2s);
  EXPECT_EQ(hb["type"], "heartbeat");
  EXPECT_FALSE(hb["time"].get<std::string>().empty());
  EXPECT_LT(Clock::now() - before, 1s);

  // The snapshot agrees with the stream.
  auto conn = RawConnection::open(where("tcp"));
  auto snap =
      conn->exchange(getRequest("/v1/logs/snapshot?after=" + std::to_string(latest - 2) + "&limit=2", daemon->token()));
  Json j = Json::parse(snap->body);
  EXPECT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["nextCursor"], latest);
  EXPECT_EQ(j["latestCursor"], latest + 1);
  EXPECT_EQ(j["gap"], false);
}

TEST_F(StreamTest, ConnectionStreamFollowsTheTableAndAnnouncesANewEpoch) {
  startDaemon();
  std::string first = daemon->openConnection("github.com");
  auto conn = RawConnection::open(where("unix"));
  Json snap = Json::parse(conn->exchange(getRequest("/v1/connections/snapshot", daemon->token()))->body);
  ASSERT_EQ(snap["activeCount"], 1);
  EXPECT_EQ(snap["active"][0]["id"], first);
  EXPECT_EQ(snap["active"][0]["matchedRuleCount"], 1);
  std::string epoch = snap["epoch"];

  auto s = open("/v1/connections/stream?after=" + std::to_string(snap["cursor"].get<uint64_t>()));
  daemon->addConnectionTraffic(first, 100, 2000);
  Json update = next(s);
  ASSERT_EQ(update["type"], "update");
  EXPECT_EQ(update["epoch"], epoch);
  EXPECT_EQ(update["upserts"][0]["downloadBytes"], 2000);
  EXPECT_EQ(update["downloadTotalBytes"], 2000);

  // The ID holds "/", so it travels escaped as one segment.
  ASSERT_NE(first.find('/'), std::string::npos);
  std::string escaped;
  for (char c : first) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(post("/v1/connections/" + escaped + "/disconnect", Json{{"epoch", "old"}})["status"], 409);
  Json closed = post("/v1/connections/" + escaped + "/disconnect", Json{{"epoch", epoch}});
  EXPECT_EQ(closed["session"]["state"], "closed");
  EXPECT_TRUE(closed["session"].contains("endedAt"));
  Json closedUpdate = next(s);
  EXPECT_EQ(closedUpdate["recentCount"], 1);
  EXPECT_EQ(closedUpdate["upserts"][0]["state"], "closed");

  daemon->openConnection("a.example.org");
  daemon->openConnection("b.example.org");
  EXPECT_FALSE(nextWhere(s, [](const Json& e) { return e["activeCount"] == 2; }).is_null());
  Json all = post("/v1/connections/disconnect-all", Json{{"epoch", epoch}});
  EXPECT_EQ(all["status"], 202);
  EXPECT_EQ(all["accepted"], 2);
  EXPECT_EQ(all["sessions"].size(), 2u);
  EXPECT_FALSE(nextWhere(s, [](const Json& e) { return e["activeCount"] == 0; }).is_null());

  daemon->changeConnectionEpoch();
  Json moved = nextWhere(s, [&](const Json& e) { return e["epoch"] != epoch; });
  EXPECT_NE(moved["epoch"], epoch);
  EXPECT_FALSE(moved["epoch"].get<std::string>().empty());
}

// By default a write carries every line that is ready in one chunk; asked to, the daemon sends a
// chunk per line, as one that flushes each line would.
TEST_F(StreamTest, ChunksCarryWhatIsReadyOrOneLineEach) {
  for (bool perLine : {false, true}) {
    SCOPED_TRACE(perLine ? "a chunk per line" : "what is ready");
    options.chunkPerLine = perLine;
    startDaemon();
    for (int i = 0; i < 50; ++i) daemon->appendLog("info", "engine", "tick", "entry " + std::to_string(i));
    auto s = open("/v1/logs/stream?after=0");
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(nextWhere(s, [](const Json& e) { return e["type"] == "log"; }).is_null());
    EXPECT_EQ(s.chunksOfSeveralLines() == 0, perLine);
    daemon.reset();
  }
}

TEST_F(StreamTest, StreamFaultsMisshapeTheWire) {
  startDaemon();
  daemon->setHeartbeatInterval(20ms);
  struct Case {
    const char* what;
    StreamFault fault;
    std::function<void(RawStream&)> check;
  } cases[] = {
      {"crlf", StreamFault{.crlf = true},
       [](RawStream& s) {
         std::string line;
         ASSERT_EQ(s.nextLine(line, 2s), RawStream::Result::Line);
         EXPECT_TRUE(line.ends_with("\r"));
       }},
      {"blank", StreamFault{.blankLine = true},
       [](RawStream& s) {
         std::string line = "x";
         ASSERT_EQ(s.nextLine(line, 2s), RawStream::Result::Line);
         EXPECT_EQ(line, "");
       }},
      {"bad", StreamFault{.badLine = true},
       [](RawStream& s) {
         std::string line;
         ASSERT_EQ(s.nextLine(line, 2s), RawStream::Result::Line);
         EXPECT_TRUE(Json::parse(line, nullptr, false).is_discarded());
       }},
      {"overlong", StreamFault{.overlongBytes = 2 * 1024 * 1024 + 1},
       [](RawStream& s) {
         // An ordinary entry written just before may still come first.
         std::string line;
         for (int i = 0; i < 4 && line.size() < 1024; ++i) ASSERT_EQ(s.nextLine(line, 5s), RawStream::Result::Line);
         EXPECT_EQ(line.size(), 2u * 1024 * 1024 + 1);
         EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded());
       }},
      {"drop", StreamFault{.dropAfterLines = 2},
       [](RawStream& s) {
         std::string line;
         EXPECT_EQ(s.nextLine(line, 2s), RawStream::Result::Line);
         EXPECT_EQ(s.nextLine(line, 2s), RawStream::Result::Line);
         EXPECT_EQ(s.nextLine(line, 2s), RawStream::Result::Cut);
       }},
      {"clean end", StreamFault{.endAfterLines = 1},
       [](RawStream& s) {
         std::string line;
         EXPECT_EQ(s.nextLine(line, 2s), RawStream::Result::Line);
         EXPECT_EQ(s.nextLine(line, 2s), RawStream::Result::CleanEnd);
       }},
      {"silent", StreamFault{.silent = true},
       [](RawStream& s) {
         std::string line;
         EXPECT_EQ(s.nextLine(line, 300ms), RawStream::Result::Timeout);
       }},
      {"gap", StreamFault{.gap = true},
       [this](RawStream& s) {
         Json gap = next(s);
         EXPECT_EQ(gap["type"], "gap");
         EXPECT_GE(gap["earliestCursor"], 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon->clearStreamFaults();
    daemon->setStreamFault("logs", c.fault);
    {
      auto s = open("/v1/logs/stream?after=" + std::to_string(daemon->latestLogCursor()));
      c.check(s);
    }
    daemon->clearStreamFaults();
    // The daemon must notice this client has gone before the next one-shot switch is set: a
    // stream still open would take it (under the sanitizer 100 ms were once not enough).
    for (int i = 0; i < 3000 && daemon->openStreams("logs") > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(daemon->openStreams("logs"), 0);
  }

  // An epoch change through the connection stream's own switch.
  daemon->clearStreamFaults();
  std::string epoch = daemon->connectionEpoch();
  daemon->setStreamFault("connections", StreamFault{.epochChange = true});
  auto s = open("/v1/connections/stream?after=0", "tcp");
  Json moved = next(s);
  EXPECT_NE(moved["epoch"], epoch);
  EXPECT_EQ(moved["epoch"], daemon->connectionEpoch());
}

TEST_F(StreamTest, GeneratorSustainsItsRatesAndABulkLogStreamIsFast) {
  startDaemon();
  daemon->setLogCapacity(200000);
  uint64_t start = daemon->latestLogCursor();
  auto t0 = Clock::now();
  daemon->setTraffic(5000, 10000, 1000);
  auto conns = open("/v1/connections/stream?after=0");
  std::this_thread::sleep_for(2s);
  uint64_t generated = daemon->latestLogCursor() - start;
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The generator never runs ahead of its rate (its first tick may cover up to half a second
  // before the rate was set); how close it keeps up depends on the CPU it gets, which the stream
  // benchmarks measure.
  EXPECT_GT(generated, 0u);
  EXPECT_LE(static_cast<double>(generated), 5000 * (seconds + 0.5));
  RecordProperty("generatedLogsPerSecond", std::to_string(static_cast<long>(generated / seconds)));
  Json full = nextWhere(
      conns, [](const Json& e) { return e["type"] == "update" && e["activeCount"] == 10000; }, 10s);
  EXPECT_FALSE(full.is_null());
  // Traffic keeps flowing once the table is full: updates carry upserts and the totals grow.
  Json later = nextWhere(conns, [&](const Json& e) {
    return e.contains("upserts") && e["downloadTotalBytes"] > full["downloadTotalBytes"];
  });
  EXPECT_FALSE(later.is_null());
  daemon->setTraffic(0, 0, 0);

  // 200,000 entries to one client as fast as it reads.
  daemon->setLogCapacity(200000);
  daemon->appendSyntheticLogs(200000);
  uint64_t latest = daemon->latestLogCursor();
  auto s = open("/v1/logs/stream?after=" + std::to_string(latest - 200000));
  auto begin = Clock::now();
  size_t got = 0;
  std::string line;
  while (got < 200000 && s.nextLine(line, 5s) == RawStream::Result::Line)
    if (line.starts_with("{\"type\":\"log\"")) ++got;
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(got, 200000u);
  RecordProperty("logEventsPerSecond", std::to_string(static_cast<long>(got / elapsed)));
  std::printf("bulk log stream: %zu events in %.3f s (%.0f/s)\n", got, elapsed, got / elapsed);
}

}  // namespace
}  // namespace nbr::simdaemon::test
