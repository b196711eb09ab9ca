/*
 * Tracks forwarded sessions and lets clients follow them by a snapshot plus deltas. Opening,
 * traffic and closing each append a numbered entry to a bounded change log; a client takes
 * snapshotJson() once, then passes its epoch and last cursor to since(). When that reports a gap
 * or a changed epoch, deltas no longer suffice and a new snapshot is needed. A closed session
 * moves from active_ to recent_, where the oldest fall out past the limit. One mutex guards all of
 * this.
 */
#include "connection_table.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

std::string ForwardSession::toJson() const {
  Json rules = Json::array();
  for (const auto& [ruleId, title] : matchedRules) rules.push_back(Json{{"id", ruleId}, {"title", title}});
  Json j{{"id", id},
         {"kind", kind},
         {"state", state},
         {"hostname", hostname},
         {"target", target},
         {"matchedRules", std::move(rules)},
         {"matchedRuleCount", matchedRules.size()},
         {"sourceAddress", sourceAddress},
         {"startedAt", startedAt}};
  if (!endedAt.empty()) j["endedAt"] = endedAt;
  j["uploadBytes"] = uploadBytes;
  j["downloadBytes"] = downloadBytes;
  j["uploadBytesPerSecond"] = uploadBytesPerSecond;
  j["downloadBytesPerSecond"] = downloadBytesPerSecond;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ConnectionTable::ConnectionTable() { changeEpoch(); }

// The caller must hold mu_. An entry names the session but not its state, which since() looks up
// later. Cursors are consecutive and entries leave only at the front, which lets since() turn a
// cursor into an index.
void ConnectionTable::record(const std::string& id, bool removed) {
  changes_.push_back(Change{++cursor_, id, removed});
  while (changes_.size() > kChangeLogLimit) changes_.pop_front();
}

std::string ConnectionTable::open(ForwardSession session) {
  std::lock_guard lock(mu_);
  if (session.id.empty()) {
    char id[48];
    // The epoch number is part of the id, and nextId_ runs on across epochs: number 7 in epoch 2
    // becomes tcp/2/000007.
    std::snprintf(id, sizeof id, "tcp/%llu/%06llu", static_cast<unsigned long long>(epochNumber_),
                  static_cast<unsigned long long>(nextId_++));
    session.id = id;
  }
  if (session.startedAt.empty()) session.startedAt = nowText();
  session.state = "active";
  // Copied first because the next line moves session away. A given id that is already active
  // replaces that session.
  std::string id = session.id;
  active_[id] = std::move(session);
  record(id, false);
  return id;
}

bool ConnectionTable::addTraffic(const std::string& id, uint64_t up, uint64_t down) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  it->second.uploadBytes += up;
  it->second.downloadBytes += down;
  // The rates are simply this call's bytes, so they are true per-second values when it is called
  // once a second.
  it->second.uploadBytesPerSecond = up;
  it->second.downloadBytesPerSecond = down;
  uploadTotal_ += up;
  downloadTotal_ += down;
  record(id, false);
  return true;
}

std::optional<std::string> ConnectionTable::close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  ForwardSession s = std::move(it->second);
  active_.erase(it);
  s.state = "closed";
  s.endedAt = nowText();
  s.uploadBytesPerSecond = 0;
  s.downloadBytesPerSecond = 0;
  std::string text = s.toJson();
  recent_.push_front(std::move(s));
  // Closing is logged as an update, since the session lives on in recent_. A removal is logged
  // only when it drops out of there.
  record(id, false);
  while (recent_.size() > kRecentLimit) {
    record(recent_.back().id, true);
    recent_.pop_back();
  }
  return text;
}

// Forgets all sessions and restarts the cursor at 0. The new epoch text is what tells clients that
// their old cursors are void; the number in it keeps two changes within one millisecond apart.
// untrackedActive_ is kept.
void ConnectionTable::changeEpoch() {
  std::lock_guard lock(mu_);
  ++epochNumber_;
  char epoch[48];
  std::snprintf(epoch, sizeof epoch, "epoch-%lld-%llu", static_cast<long long>(nowUnixMillis()),
                static_cast<unsigned long long>(epochNumber_));
  epoch_ = epoch;
  active_.clear();
  recent_.clear();
  changes_.clear();
  cursor_ = 0;
  ++trafficGeneration_;
  uploadTotal_ = 0;
  downloadTotal_ = 0;
}

void ConnectionTable::setUntrackedActive(uint64_t n) {
  std::lock_guard lock(mu_);
  untrackedActive_ = n;
}

ConnectionTable::Totals ConnectionTable::totalsLocked() const {
  return Totals{epoch_,  trafficGeneration_, uploadTotal_,   downloadTotal_,
                cursor_, active_.size(),     recent_.size(), untrackedActive_};
}

ConnectionTable::Totals ConnectionTable::totals() const {
  std::lock_guard lock(mu_);
  return totalsLocked();
}

// Returns bare members without braces, for the caller to embed in an object of its own.
std::string ConnectionTable::totalsMembers(const Totals& t) {
  return "\"epoch\":" + Json(t.epoch).dump() + ",\"trafficGeneration\":" + std::to_string(t.trafficGeneration) +
         ",\"uploadTotalBytes\":" + std::to_string(t.uploadTotalBytes) +
         ",\"downloadTotalBytes\":" + std::to_string(t.downloadTotalBytes);
}

std::string ConnectionTable::snapshotJson() const {
  // One lock spans totals and both lists, so the cursor matches the sessions shown, and since()
  // can continue from it without loss.
  std::lock_guard lock(mu_);
  Totals t = totalsLocked();
  std::string out = "{" + totalsMembers(t) + ",\"cursor\":" + std::to_string(t.cursor) +
                    ",\"activeCount\":" + std::to_string(t.activeCount) +
                    ",\"recentCount\":" + std::to_string(t.recentCount) +
                    ",\"untrackedActive\":" + std::to_string(t.untrackedActive) + ",\"active\":[";
  bool first = true;
  for (const auto& [id, s] : active_) {
    if (!first) out += ',';
    first = false;
    out += s.toJson();
  }
  out += "],\"recent\":[";
  first = true;
  for (const ForwardSession& s : recent_) {
    if (!first) out += ',';
    first = false;
    out += s.toJson();
  }
  return out + "]}";
}

ConnectionTable::Delta ConnectionTable::since(const std::string& epoch, uint64_t after, size_t maxChanges) const {
  std::lock_guard lock(mu_);
  Delta d;
  d.totals = totalsLocked();
  // An empty epoch skips this check, leaving only the cursor to decide.
  if (!epoch.empty() && epoch != epoch_) {
    d.epochChanged = true;
    return d;
  }
  if (after >= cursor_) {
    if (after > cursor_) d.gap = true;  // a cursor this table never gave out
    d.earliestCursor = changes_.empty() ? 0 : changes_.front().cursor;
    return d;
  }
  uint64_t earliest = changes_.empty() ? cursor_ + 1 : changes_.front().cursor;
  // after + 1 is the first change the client lacks. If the log begins at 11, after = 10 can be
  // served, but after = 9 is a gap because change 10 is gone.
  if (after + 1 < earliest) {
    d.gap = true;
    d.earliestCursor = earliest;
    return d;
  }
  // With earliest = 11 and after = 14, start is 4, the entry with cursor 15.
  size_t start = static_cast<size_t>(after + 1 - earliest);
  // maxChanges limits the log entries read, before coalescing. It must be at least 1, because the
  // entry at end - 1 supplies the new cursor.
  size_t end = std::min(changes_.size(), start + maxChanges);
  // Coalesce: each session appears once, in its newest state.
  std::unordered_set<std::string> seen;
  // Runs from newest to oldest, so the first sighting of an id is its latest change and older ones
  // are skipped.
  for (size_t i = end; i-- > start;) {
    const Change& c = changes_[i];
    if (!seen.insert(c.id).second) continue;
    if (c.removed) {
      d.removed.push_back(c.id);
      continue;
    }
    // Sends the session's present state, which may be newer than this change; a later batch then
    // just repeats it.
    if (auto it = active_.find(c.id); it != active_.end()) {
      d.upserts.push_back(it->second.toJson());
    } else if (auto r = std::find_if(recent_.begin(), recent_.end(), [&](const auto& s) { return s.id == c.id; });
               r != recent_.end()) {
      d.upserts.push_back(r->toJson());
    } else {
      // The session has already left recent_, and its removal entry lies beyond this batch, so it
      // is reported as removed now.
      d.removed.push_back(c.id);
    }
  }
  // Restores log order after the backward walk.
  std::reverse(d.upserts.begin(), d.upserts.end());
  std::reverse(d.removed.begin(), d.removed.end());
  // Points at the last entry read, not the table's newest, so a cut batch can be continued: from
  // index 4 with maxChanges = 3 the cursor is 17, and the next call begins at 18.
  d.totals.cursor = changes_[end - 1].cursor;
  return d;
}

std::vector<std::string> ConnectionTable::activeIds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(active_.size());
  for (const auto& [id, s] : active_) ids.push_back(id);
  return ids;
}

size_t ConnectionTable::activeCount() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

}  // namespace nbr::simdaemon
