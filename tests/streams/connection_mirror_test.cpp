// The mirrored session table and the per-flush coalescing of changes.

#include "frontend/streams/connection_mirror.h"

#include <gtest/gtest.h>

#include "frontend/streams/pending_connection_changes.h"

namespace nbr::frontend {
namespace {

using backendclient::ConnectionSnapshot;
using backendclient::ConnectionStreamEvent;
using backendclient::ForwardConnection;

// Drives ConnectionMirror and PendingConnectionChanges directly with hand-built events, without a
// daemon or a stream. The helpers build sessions, update events and a mirror already loaded from a
// snapshot; the tests feed these in and compare return values, counts and batches. The mirror's
// case table shares one mirror, so its rows depend on their order, while the coalescing cases each
// get a fresh object.
ForwardConnection session(const std::string& id, const std::string& state, uint64_t up = 0) {
  ForwardConnection s;
  s.id = id;
  s.state = state;
  s.uploadBytes = up;
  return s;
}

ConnectionStreamEvent update(uint64_t cursor, std::vector<ForwardConnection> upserts,
                             std::vector<std::string> removed = {}, const std::string& epoch = "e1") {
  ConnectionStreamEvent e;
  e.type = "update";
  e.epoch = epoch;
  e.cursor = cursor;
  // Ties the total to the cursor, so a test can tell which event's counters were kept: cursor 14
  // gives 140.
  e.uploadTotalBytes = cursor * 10;
  // An empty list leaves its field unset, so an event with neither list carries counters alone.
  if (!upserts.empty()) e.upserts = std::move(upserts);
  if (!removed.empty()) e.removed = std::move(removed);
  return e;
}

ConnectionMirror mirrorAt(uint64_t cursor) {
  ConnectionSnapshot snap;
  snap.epoch = "e1";
  snap.cursor = cursor;
  // The id "a" is listed twice on purpose: three entries must end up as two open sessions.
  snap.active = std::vector{session("a", "active"), session("b", "active"), session("a", "active", 7)};
  snap.recent = std::vector{session("z", "closed")};
  ConnectionMirror m;
  m.replace(snap);
  return m;
}

std::vector<std::string> ids(const std::vector<ForwardConnection>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id + ":" + s.state);
  return out;
}

TEST(ConnectionMirror, SnapshotThenChanges) {
  ConnectionMirror m = mirrorAt(10);
  ConnectionBatch reset = m.resetBatch();
  EXPECT_TRUE(reset.reset);
  EXPECT_EQ(m.openSessions(), 2u);  // the later "a" wins
  EXPECT_EQ(reset.upserts.back().id, "z");

  struct Case {
    const char* name;
    ConnectionStreamEvent event;
    bool applied;
    size_t open;
    size_t finished;
  };
  // Starts with a and b open and z finished. The rejected "e2" event must not advance the cursor,
  // or the next row, also 11, would be refused. Then c opens (3/1), a closes (2/2), a reopens
  // (3/1), and removing a and z leaves b and c (2/0).
  const Case cases[] = {
      {"cursor not above the last", update(10, {session("c", "active")}), false, 2, 1},
      {"another epoch", update(11, {session("c", "active")}, {}, "e2"), false, 2, 1},
      {"new session", update(11, {session("c", "active")}), true, 3, 1},
      {"closing moves it to the finished front", update(12, {session("a", "closed")}), true, 2, 2},
      {"reopened leaves the finished list", update(13, {session("a", "active")}), true, 3, 1},
      {"removed from either list", update(14, {}, {"a", "z"}), true, 2, 0},
      {"older cursor after that", update(13, {session("q", "active")}), false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.apply(c.event), c.applied);
    EXPECT_EQ(m.openSessions(), c.open);
    EXPECT_EQ(m.finishedSessions(), c.finished);
  }
  // The refused 13 in the last row must change neither cursor nor totals, so both still come from
  // event 14.
  EXPECT_EQ(m.cursor(), 14u);
  EXPECT_EQ(m.stateBatch().uploadTotalBytes, 140u);
}

TEST(ConnectionMirror, FinishedSessionsAreCappedNewestFirst) {
  ConnectionMirror m = mirrorAt(0);
  for (uint64_t i = 1; i <= 1001; ++i) {
    ASSERT_TRUE(m.apply(update(i, {session("s" + std::to_string(i), "closed")})));
  }
  EXPECT_EQ(m.finishedSessions(), 1000u);
  ConnectionBatch reset = m.resetBatch();
  ASSERT_EQ(reset.upserts.size(), 2u + 1000u);
  // The open sessions a and b take indexes 0 and 1, so the newest finished one is at 2.
  EXPECT_EQ(reset.upserts[2].id, "s1001");
  EXPECT_EQ(reset.upserts.back().id, "s2");  // "z" and "s1" fell off the end
}

TEST(PendingConnectionChanges, CoalescesBySession) {
  struct Case {
    const char* name;
    std::vector<ConnectionStreamEvent> events;
    std::vector<std::string> upserts;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"three updates of one session",
       {update(1, {session("a", "active", 1)}), update(2, {session("a", "active", 2)}),
        update(3, {session("a", "closed", 3)})},
       {"a:closed"},
       {}},
      {"upserted then removed", {update(1, {session("a", "active")}), update(2, {}, {"a"})}, {}, {"a"}},
      {"removed then upserted", {update(1, {}, {"a"}), update(2, {session("a", "active")})}, {"a:active"}, {}},
      {"counters only", {update(1, {})}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingConnectionChanges changes;
    EXPECT_FALSE(changes.pending());
    for (const auto& e : c.events) changes.add(e);
    // Holds for the "counters only" case too: new totals have to be sent even when no session
    // changed.
    EXPECT_TRUE(changes.pending());
    ConnectionBatch batch;
    changes.moveInto(batch);
    EXPECT_EQ(ids(batch.upserts), c.upserts);
    EXPECT_EQ(batch.removed, c.removed);
    EXPECT_FALSE(changes.pending());
  }
  ConnectionBatch last;
  PendingConnectionChanges three;
  for (uint64_t i = 1; i <= 3; ++i) three.add(update(i, {session("a", "active", i)}));
  three.moveInto(last);
  // ids() compares id and state but not bytes, so this checks separately that the newest of the
  // three updates is the one kept.
  EXPECT_EQ(last.upserts.front().uploadBytes, 3u);
}

}  // namespace
}  // namespace nbr::frontend
