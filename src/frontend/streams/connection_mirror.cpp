/*
 * Keeps one session table in step with the daemon: a snapshot sets everything, then stream events
 * change it in cursor order. Open sessions live in a map and finished ones in a queue, and a
 * session moves from the first to the second when an update reports it closed. The batch builders
 * copy the table out and leave state and message for the caller to fill.
 */
#include "frontend/streams/connection_mirror.h"

#include <algorithm>

namespace nbr::frontend {

using backendclient::ForwardConnection;

void ConnectionMirror::replace(const backendclient::ConnectionSnapshot& snapshot) {
  active_.clear();
  if (snapshot.active) {
    for (const ForwardConnection& session : *snapshot.active) active_[session.id] = session;
  }
  recent_.clear();
  if (snapshot.recent) recent_.assign(snapshot.recent->begin(), snapshot.recent->end());
  epoch_ = snapshot.epoch;
  cursor_ = snapshot.cursor;
  trafficGeneration_ = snapshot.trafficGeneration;
  uploadTotalBytes_ = snapshot.uploadTotalBytes;
  downloadTotalBytes_ = snapshot.downloadTotalBytes;
  activeCount_ = snapshot.activeCount;
  recentCount_ = snapshot.recentCount;
  untrackedActive_ = snapshot.untrackedActive;
}

void ConnectionMirror::dropFinished(const std::string& id) {
  auto it = std::find_if(recent_.begin(), recent_.end(), [&](const ForwardConnection& s) { return s.id == id; });
  if (it != recent_.end()) recent_.erase(it);
}

bool ConnectionMirror::apply(const backendclient::ConnectionStreamEvent& event) {
  // Nothing is touched when the event is refused. With the cursor at 12, event 12 is ignored and
  // 13 is applied; 15 would be accepted too, as jumps are not checked here.
  if (event.epoch != epoch_ || event.cursor <= cursor_) return false;
  cursor_ = event.cursor;
  trafficGeneration_ = event.trafficGeneration;
  uploadTotalBytes_ = event.uploadTotalBytes;
  downloadTotalBytes_ = event.downloadTotalBytes;
  activeCount_ = event.activeCount;
  recentCount_ = event.recentCount;
  untrackedActive_ = event.untrackedActive;
  // Removals come before upserts, so an ID found in both lists ends up present.
  if (event.removed) {
    for (const std::string& id : *event.removed) {
      active_.erase(id);
      dropFinished(id);
    }
  }
  if (event.upserts) {
    for (const ForwardConnection& session : *event.upserts) {
      // Taking out the old finished entry first keeps a repeated "closed" from listing the session
      // twice, and a reopened one from being in both tables.
      dropFinished(session.id);
      if (session.state == "closed") {
        active_.erase(session.id);
        recent_.push_front(session);
        // The newest is at the front, so the 1001st entry pushes out the oldest at the back.
        if (recent_.size() > kRecentCap) recent_.resize(kRecentCap);
      } else {
        active_[session.id] = session;
      }
    }
  }
  return true;
}

ConnectionBatch ConnectionMirror::stateBatch() const {
  ConnectionBatch batch;
  batch.epoch = epoch_;
  batch.trafficGeneration = trafficGeneration_;
  batch.uploadTotalBytes = uploadTotalBytes_;
  batch.downloadTotalBytes = downloadTotalBytes_;
  batch.cursor = cursor_;
  batch.activeCount = activeCount_;
  batch.recentCount = recentCount_;
  batch.untrackedActive = untrackedActive_;
  return batch;
}

ConnectionBatch ConnectionMirror::resetBatch() const {
  ConnectionBatch batch = stateBatch();
  batch.reset = true;
  batch.upserts.reserve(active_.size() + recent_.size());
  // The map gives open sessions no particular order; the finished ones keep theirs.
  for (const auto& [id, session] : active_) batch.upserts.push_back(session);
  batch.upserts.insert(batch.upserts.end(), recent_.begin(), recent_.end());
  return batch;
}

}  // namespace nbr::frontend
