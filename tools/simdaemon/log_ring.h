#pragma once

// The daemon's in-memory log: a ring of entries with strictly increasing cursors. The oldest
// entries fall out when it is full; readers that ask for them learn the earliest cursor still
// held. Entries are kept as their JSON text so that streaming them costs no encoding. Thread-safe.

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nbr::simdaemon {

class LogRing {
 public:
  static constexpr size_t kDefaultCapacity = 10000;

  struct Batch {
    std::vector<std::pair<uint64_t, std::string>> entries;  // cursor, entry JSON text
    uint64_t earliest = 0;                                  // oldest cursor held (0: empty)
    uint64_t latest = 0;                                    // newest cursor held (0: empty)
    bool gap = false;  // entries after `after` were lost (or `after` is from another run)
  };

  uint64_t append(const std::string& level, const std::string& component, const std::string& event,
                  const std::string& message, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object(),
                  const std::string& operationId = "");
  // `count` made-up forwarding entries at once (demo traffic and benchmarks).
  void appendSynthetic(size_t count);
  // Changes how many entries are held; the oldest beyond it are dropped.
  void setCapacity(size_t capacity);

  // Entries after `after`, at most `maxEntries` of them and about `maxBytes` of text.
  Batch after(uint64_t after, size_t maxEntries, size_t maxBytes) const;
  uint64_t latest() const;

 private:
  void push(uint64_t cursor, std::string text);

  mutable std::mutex mu_;
  std::deque<std::pair<uint64_t, std::string>> entries_;
  uint64_t next_ = 1;
  uint64_t synthetic_ = 0;
  size_t capacity_ = kDefaultCapacity;
};

}  // namespace nbr::simdaemon
