/*
 * Feeds the log ring and the connection table with made-up load from one background thread. set()
 * stores the wanted rates and starts the thread on first use; run() wakes about every 10 ms and
 * hands the measured time to tick(), which turns rates into whole entries and updates. The mutex
 * guards the settings and the stop flag, while the session ids and the owed fractions belong to
 * the thread alone and need no lock.
 */
#include "traffic_generator.h"

#include <algorithm>
#include <chrono>

namespace nbr::simdaemon {

using Clock = std::chrono::steady_clock;

namespace {

struct Site {
  const char* host;
  const char* ruleId;
  const char* ruleTitle;
  const char* target;
};

const Site kSites[] = {
    {"github.com", "github", "GitHub", "140.82.112.3:443"},
    {"api.github.com", "github", "GitHub", "140.82.112.6:443"},
    {"store.steampowered.com", "steam-community", "Steam 社区", "23.45.67.89:443"},
    {"i.pximg.net", "pixiv", "Pixiv", "104.16.0.10:443"},
    {"www.example.org", "", "", "93.184.216.34:443"},
};

}  // namespace

TrafficGenerator::TrafficGenerator(LogRing& logs, ConnectionTable& connections)
    : logs_(logs), connections_(connections) {}

TrafficGenerator::~TrafficGenerator() { stop(); }

void TrafficGenerator::set(TrafficSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
  // stopping_ is never reset, so a set() after stop() stores the settings but starts no new
  // thread.
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

TrafficSettings TrafficGenerator::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void TrafficGenerator::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined with the mutex released, because run() has to take it again before it can see the flag
  // and leave.
  if (thread_.joinable()) thread_.join();
}

std::string TrafficGenerator::openSession() {
  const Site& site = kSites[opened_++ % std::size(kSites)];
  ForwardSession s;
  s.hostname = site.host;
  s.target = site.target;
  if (*site.ruleId) s.matchedRules.emplace_back(site.ruleId, site.ruleTitle);
  // opened_ was already advanced above, so the first session gets port 40001; ports stay within
  // 40000 to 59999 and repeat after 20000 sessions.
  s.sourceAddress = "127.0.0.1:" + std::to_string(40000 + opened_ % 20000);
  return connections_.open(std::move(s));
}

void TrafficGenerator::tick(double seconds, const TrafficSettings& s) {
  // The fraction is carried over: 250 entries a second over 0.01 s owes 2.5, so 2 are written now
  // and 0.5 waits for the next tick.
  owedLogs_ += s.logsPerSecond * seconds;
  if (owedLogs_ >= 1) {
    auto n = static_cast<size_t>(owedLogs_);
    logs_.appendSynthetic(n);
    owedLogs_ -= static_cast<double>(n);
  }
  // Open towards the target at most a few thousand per tick, so a large target ramps up.
  for (int i = 0; ids_.size() < s.activeConnections && i < 5000; ++i) ids_.push_back(openSession());
  while (ids_.size() > s.activeConnections) {
    connections_.close(ids_.back());
    ids_.pop_back();
  }
  owedUpdates_ += s.updatesPerSecond * seconds;
  while (owedUpdates_ >= 1 && !ids_.empty()) {
    owedUpdates_ -= 1;
    size_t i = random_() % ids_.size();
    // About one update in ten closes its session and opens another in the same slot, so the number
    // of active sessions holds.
    if (random_() % 10 == 0) {
      connections_.close(ids_[i]);
      ids_[i] = openSession();
      continue;
    }
    uint64_t up = 200 + random_() % 4000;
    uint64_t down = 1000 + random_() % 200000;
    // A session gone with an epoch change is replaced.
    if (!connections_.addTraffic(ids_[i], up, down)) ids_[i] = openSession();
  }
  // Without this, updates owed while no session exists would pile up and burst out once one opens.
  if (ids_.empty()) owedUpdates_ = 0;
}

void TrafficGenerator::run() {
  auto last = Clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // An early or spurious wake-up does no harm, as the tick works from the time that really
    // passed.
    wake_.wait_for(lock, std::chrono::milliseconds(10));
    if (stopping_) break;
    // Works on a copy so that set() and settings() are not held up while a tick runs.
    TrafficSettings s = settings_;
    lock.unlock();
    auto now = Clock::now();
    // After a stall of 3 s only 0.5 s is made up and the rest is forgotten, which avoids a sudden
    // flood.
    double seconds = std::min(0.5, std::chrono::duration<double>(now - last).count());
    last = now;
    tick(seconds, s);
    lock.lock();
  }
}

}  // namespace nbr::simdaemon
