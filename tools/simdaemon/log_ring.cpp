/*
 * Gives each log entry the next cursor and stores it as finished JSON text. Cursors rise by one
 * and entries leave only at the front, so after can turn a cursor into a position by subtraction.
 */
#include "log_ring.h"

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

// The caller must hold mu_, which cannot be locked twice, and must push cursors in the order it
// took them from next_.
void LogRing::push(uint64_t cursor, std::string text) {
  entries_.emplace_back(cursor, std::move(text));
  while (entries_.size() > capacity_) entries_.pop_front();
}

uint64_t LogRing::append(const std::string& level, const std::string& component, const std::string& event,
                         const std::string& message, const Json& fields, const std::string& operationId) {
  std::string time = nowText();
  std::lock_guard lock(mu_);
  uint64_t cursor = next_++;
  Json entry{{"cursor", cursor},       {"time", time},   {"level", level},
             {"component", component}, {"event", event}, {"message", message}};
  if (fields.is_object() && !fields.empty()) entry["fields"] = fields;
  if (!operationId.empty()) entry["operationId"] = operationId;
  // Invalid UTF-8 in a message is replaced; the default handler would throw.
  push(cursor, entry.dump(-1, ' ', false, Json::error_handler_t::replace));
  return cursor;
}

// The text is joined by hand, which works because none of the inserted strings needs JSON
// escaping. Entry n = 7 gets hosts[1], levels[2] and 3 + 7 = 10 ms.
void LogRing::appendSynthetic(size_t count) {
  static const char* hosts[] = {"github.com",  "api.github.com",     "store.steampowered.com",
                                "i.pximg.net", "cdn.discordapp.com", "www.example.org"};
  static const char* levels[] = {"info", "info", "info", "debug", "warn"};
  std::string time = nowText();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < count; ++i) {
    uint64_t cursor = next_++;
    uint64_t n = synthetic_++;
    const char* host = hosts[n % 6];
    std::string ms = std::to_string(3 + n % 97);
    std::string text;
    text.reserve(300);
    text += "{\"cursor\":" + std::to_string(cursor) + ",\"time\":\"" + time + "\",\"level\":\"" + levels[n % 5] +
            "\",\"component\":\"proxy\",\"event\":\"forward\",\"message\":\"已转发 " + host + " (" + ms +
            " ms)\",\"fields\":{\"host\":\"" + host + "\",\"elapsedMs\":" + ms + ",\"seq\":" + std::to_string(n) + "}}";
    push(cursor, std::move(text));
  }
}

void LogRing::setCapacity(size_t capacity) {
  std::lock_guard lock(mu_);
  // At least one entry is always kept, so the ring is empty only before the first append.
  capacity_ = capacity == 0 ? 1 : capacity;
  while (entries_.size() > capacity_) entries_.pop_front();
}

LogRing::Batch LogRing::after(uint64_t after, size_t maxEntries, size_t maxBytes) const {
  std::lock_guard lock(mu_);
  Batch b;
  if (entries_.empty()) {
    b.gap = after >= next_;  // a cursor from another run of the daemon
    return b;
  }
  b.earliest = entries_.front().first;
  b.latest = entries_.back().first;
  uint64_t from = after + 1;
  // With cursors 5 to 9 held, after = 2 wants 3, which is lost: gap is set and reading starts at
  // 5. after = 6 starts at index 7 - 5 = 2. after = 9 gives no entries and no gap, and after = 12
  // starts over at 5 with a gap.
  if (from < b.earliest) {
    b.gap = after != 0 || b.earliest > 1;
    from = b.earliest;
  } else if (after > b.latest) {
    b.gap = true;
    from = b.earliest;
  }
  size_t bytes = 0;
  // The byte limit is tested before an entry is added, so the last one may exceed it and an entry
  // larger than maxBytes still gets through.
  for (size_t i = from - b.earliest; i < entries_.size() && b.entries.size() < maxEntries && bytes < maxBytes; ++i) {
    bytes += entries_[i].second.size();
    b.entries.push_back(entries_[i]);
  }
  return b;
}

uint64_t LogRing::latest() const {
  std::lock_guard lock(mu_);
  return entries_.empty() ? 0 : entries_.back().first;
}

}  // namespace nbr::simdaemon
