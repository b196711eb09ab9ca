#include "journal.h"

#include <algorithm>

namespace nbr::simdaemon {

uint64_t Journal::record(JournalEntry entry) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  entries_.emplace_back(id, std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_front();
  return id;
}

void Journal::answered(uint64_t id, int status) {
  std::lock_guard lock(mu_);
  // Ids grow with the position, so the entry (if it is still kept) is found by binary search.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const auto& e, uint64_t wanted) { return e.first < wanted; });
  if (it != entries_.end() && it->first == id) it->second.status = status;
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

void Journal::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace nbr::simdaemon
