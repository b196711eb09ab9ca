/*
 * Turns log entries and connection-table changes into terminated JSON lines, a batch per call. The
 * shared produce() takes the current fault, queues any fault lines first, lets the subclass add
 * its events, and falls back to a heartbeat when there is still nothing to send. The subclasses
 * hold their own position in after_ and move it on while building lines, so a line that Drop or
 * End holds back is not offered again. The idle clock and the line count live in the base class
 * and cover fault lines and heartbeats as well as events.
 */
#include "stream_producer.h"

#include <nlohmann/json.hpp>

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

StreamProducer::StreamProducer(std::string stream, StreamFaults& faults, const std::atomic<int>& heartbeatMs)
    : stream_(std::move(stream)), faults_(faults), heartbeatMs_(heartbeatMs), lastLine_(Clock::now()) {
  // Paired with closed() in the base destructor, so a stream counts as open for the producer's
  // whole lifetime.
  faults_.opened(stream_);
}

StreamProducer::Next StreamProducer::produce(std::string& out, size_t maxBytes) {
  StreamFault fault = faults_.take(stream_);
  // Leaves before events() runs, so after_ stays where it was during the silence.
  if (fault.silent) return Next::Continue;
  std::vector<std::string> lines;
  if (fault.gap) lines.push_back(gapEvent());
  if (fault.blankLine) lines.emplace_back();
  if (fault.badLine) lines.emplace_back("{\"type\":\"log\", this is not JSON");
  if (fault.overlongBytes > 0) {
    std::string head = "{\"type\":\"heartbeat\",\"time\":\"" + nowText() + "\",\"padding\":\"";
    // The 2 is the closing quote and brace. With overlongBytes 1000 and a 65-byte head the fill is
    // 933, which makes the line exactly 1000 bytes before its terminator; a size too small for the
    // frame gives no padding at all.
    size_t fill = fault.overlongBytes > head.size() + 2 ? fault.overlongBytes - head.size() - 2 : 0;
    lines.push_back(head + std::string(fill, 'x') + "\"}");
  }
  events(lines, maxBytes, fault);
  auto now = Clock::now();
  // A fault line or event in this batch makes the heartbeat needless, and either one restarts the
  // idle clock below.
  if (lines.empty() && now - lastLine_ >= std::chrono::milliseconds(heartbeatMs_.load())) lines.push_back(heartbeat());
  if (lines.empty()) return Next::Continue;
  lastLine_ = now;
  const char* terminator = fault.crlf ? "\r\n" : "\n";
  for (const std::string& line : lines) {
    // Checked before each line, so with dropAfterLines 3 the third line still goes out and the cut
    // comes only when a fourth is ready. A negative limit means no limit.
    if (fault.dropAfterLines >= 0 && linesSent_ >= fault.dropAfterLines) return Next::Drop;
    if (fault.endAfterLines >= 0 && linesSent_ >= fault.endAfterLines) return Next::End;
    out += line;
    out += terminator;
    ++linesSent_;
  }
  // Unlike a drop, a clean end does not wait for another line: with endAfterLines 3 the call that
  // sends the third line also returns End.
  if (fault.endAfterLines >= 0 && linesSent_ >= fault.endAfterLines) return Next::End;
  return Next::Continue;
}

LogStreamProducer::LogStreamProducer(const LogRing& ring, uint64_t after, StreamFaults& faults,
                                     const std::atomic<int>& heartbeatMs)
    : StreamProducer("logs", faults, heartbeatMs), ring_(ring), after_(after) {}

void LogStreamProducer::events(std::vector<std::string>& lines, size_t maxBytes, const StreamFault&) {
  LogRing::Batch batch = ring_.after(after_, 20000, maxBytes);
  if (batch.gap) {
    Json gap{{"type", "gap"}};
    // An earliest of 0 means there is no cursor to name, so the member is left out and the
    // position starts over from 0.
    if (batch.earliest != 0) gap["earliestCursor"] = batch.earliest;
    lines.push_back(gap.dump());
    if (batch.earliest == 0) after_ = 0;
  }
  for (auto& [cursor, text] : batch.entries) {
    std::string line;
    // The fixed text around the entry takes 33 bytes, which leaves room for a 15-digit cursor
    // before the string has to grow.
    line.reserve(text.size() + 48);
    line += "{\"type\":\"log\",\"entry\":";
    // The entry is spliced in unescaped, so the ring's text must already be valid JSON.
    line += text;
    line += ",\"cursor\":";
    line += std::to_string(cursor);
    line += '}';
    lines.push_back(std::move(line));
    after_ = cursor;
  }
}

std::string LogStreamProducer::heartbeat() { return Json{{"type", "heartbeat"}, {"time", nowText()}}.dump(); }

std::string LogStreamProducer::gapEvent() {
  // Queried only for the earliest cursor; the returned entries are ignored and after_ does not
  // move, so the forced gap skips nothing on this stream.
  LogRing::Batch batch = ring_.after(0, 1, 1);
  return Json{{"type", "gap"}, {"earliestCursor", batch.earliest == 0 ? 1 : batch.earliest}}.dump();
}

ConnectionStreamProducer::ConnectionStreamProducer(ConnectionTable& table, uint64_t after, StreamFaults& faults,
                                                   const std::atomic<int>& heartbeatMs)
    : StreamProducer("connections", faults, heartbeatMs), table_(table), epoch_(table.totals().epoch), after_(after) {}

namespace {

// Builds every line of the connection stream by hand. Cursors of 0 and empty lists are left out
// rather than written as 0 or []. The upserts are joined verbatim and must already be JSON
// objects, while the removed ids are plain strings that Json quotes and escapes.
std::string eventLine(const char* type, const ConnectionTable::Totals& t, uint64_t earliestCursor,
                      const std::vector<std::string>& upserts, const std::vector<std::string>& removed, bool withTime) {
  std::string line = std::string("{\"type\":\"") + type + "\"," + ConnectionTable::totalsMembers(t);
  if (t.cursor != 0) line += ",\"cursor\":" + std::to_string(t.cursor);
  if (earliestCursor != 0) line += ",\"earliestCursor\":" + std::to_string(earliestCursor);
  line += ",\"activeCount\":" + std::to_string(t.activeCount) + ",\"recentCount\":" + std::to_string(t.recentCount) +
          ",\"untrackedActive\":" + std::to_string(t.untrackedActive);
  if (!upserts.empty()) {
    line += ",\"upserts\":[";
    for (size_t i = 0; i < upserts.size(); ++i) line += (i ? "," : "") + upserts[i];
    line += ']';
  }
  if (!removed.empty()) line += ",\"removed\":" + Json(removed).dump();
  if (withTime) line += ",\"time\":\"" + nowText() + "\"";
  return line + "}";
}

}  // namespace

void ConnectionStreamProducer::events(std::vector<std::string>& lines, size_t maxBytes, const StreamFault& fault) {
  // Must come before since(), so that the same call can already see the new epoch and report it.
  if (fault.epochChange) table_.changeEpoch();
  // Roughly 400 bytes a session; keeps one line well under the client's line limit.
  size_t maxChanges = std::max<size_t>(1, std::min<size_t>(maxBytes / 400, 5000));
  // With maxBytes 65536 the limit is 163 changes; the floor of 1 keeps the stream moving even when
  // maxBytes is below 400.
  ConnectionTable::Delta d = table_.since(epoch_, after_, maxChanges);
  if (d.epochChanged) {
    // The table was replaced: tell the client, whose snapshot is now stale, and follow the new one.
    epoch_ = d.totals.epoch;
    after_ = d.totals.cursor;
    lines.push_back(eventLine("update", d.totals, 0, {}, {}, false));
    return;
  }
  if (d.gap) {
    lines.push_back(eventLine("gap", d.totals, d.earliestCursor, {}, {}, false));
    // Jumps to the table's current cursor, so the changes in between are not sent; the gap line
    // tells the client that it missed them.
    after_ = d.totals.cursor;
    return;
  }
  // Adding no line here is what lets produce() consider a heartbeat.
  if (d.upserts.empty() && d.removed.empty()) return;
  after_ = d.totals.cursor;
  lines.push_back(eventLine("update", d.totals, 0, d.upserts, d.removed, false));
}

std::string ConnectionStreamProducer::heartbeat() {
  ConnectionTable::Totals t = table_.totals();
  // The epoch can change between events() and this call. The cursor is then withheld, since the
  // client has not yet been told of the new epoch it belongs to.
  if (t.epoch != epoch_) t.cursor = 0;
  return eventLine("heartbeat", t, 0, {}, {}, true);
}

std::string ConnectionStreamProducer::gapEvent() {
  ConnectionTable::Totals t = table_.totals();
  return eventLine("gap", t, 1, {}, {}, false);
}

}  // namespace nbr::simdaemon
