#pragma once

// Synthetic traffic for the demo and the benchmarks: log entries at a set rate, and a set number
// of active sessions that receive traffic updates at a set rate, some of them closing and being
// replaced (churn). Off until a rate is set; runs on its own thread. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection_table.h"
#include "log_ring.h"

namespace nbr::simdaemon {

struct TrafficSettings {
  double logsPerSecond = 0;
  size_t activeConnections = 0;  // sessions kept open
  double updatesPerSecond = 0;   // traffic updates spread over them; one in ten closes a session
};

class TrafficGenerator {
 public:
  TrafficGenerator(LogRing& logs, ConnectionTable& connections);
  ~TrafficGenerator();

  void set(TrafficSettings settings);
  TrafficSettings settings() const;
  void stop();

  TrafficGenerator(const TrafficGenerator&) = delete;
  TrafficGenerator& operator=(const TrafficGenerator&) = delete;

 private:
  void run();
  void tick(double seconds, const TrafficSettings& s);
  std::string openSession();

  LogRing& logs_;
  ConnectionTable& connections_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  TrafficSettings settings_;
  bool stopping_ = false;
  std::thread thread_;
  // Touched by the generator thread only.
  std::vector<std::string> ids_;
  double owedLogs_ = 0;
  double owedUpdates_ = 0;
  std::mt19937_64 random_{42};
  uint64_t opened_ = 0;
};

}  // namespace nbr::simdaemon
