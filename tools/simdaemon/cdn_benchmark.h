#pragma once

// CDN benchmarks: picks new addresses for the enabled providers (or the one named), reports
// per-group results and failures, and shows its progress while the request runs. Not
// thread-safe: the control API holds its lock.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace nbr::simdaemon {

class CdnBenchmark {
 public:
  struct Run {
    nlohmann::ordered_json settings;  // the settings with the new addresses
    nlohmann::ordered_json results;
    nlohmann::ordered_json failures;
  };

  static bool validProvider(const std::string& provider);
  bool active() const;
  // Starts a run over `settings` that lasts the set duration.
  Run start(const nlohmann::ordered_json& settings, const std::string& provider);
  nlohmann::ordered_json progress() const;

  void setDurationMs(int ms) { durationMs_ = ms; }
  int durationMs() const { return durationMs_; }

 private:
  int durationMs_ = 1500;
  uint64_t runs_ = 0;
  std::string provider_;
  std::string startedAt_;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point end_{};
};

}  // namespace nbr::simdaemon
