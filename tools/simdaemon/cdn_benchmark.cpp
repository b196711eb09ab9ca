/*
 * Simulates a CDN benchmark without any network traffic: start() computes addresses, measurements
 * and results at once, and the run's duration exists only as the end time it sets. active() and
 * progress() compare the clock with that end time, so the reported phase and counts follow from
 * elapsed time alone. A new start() overwrites the provider and times of the run before it.
 */
#include "cdn_benchmark.h"

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTested = 512;
constexpr int kBatchSize = 64;

Json measurement(const std::string& ip, int64_t latency, double throughput) {
  return Json{{"ipv4", ip}, {"latencyMillis", latency}, {"throughputMbps", throughput}};
}

}  // namespace

// An empty name is valid and stands for every provider enabled in the settings.
bool CdnBenchmark::validProvider(const std::string& provider) {
  return provider.empty() || provider == "akamai" || provider == "cloudfront" || provider == "cloudflare" ||
         provider == "fastly";
}

bool CdnBenchmark::active() const { return Clock::now() < end_; }

CdnBenchmark::Run CdnBenchmark::start(const Json& settings, const std::string& provider) {
  ++runs_;
  provider_ = provider;
  startedAt_ = nowText();
  start_ = Clock::now();
  end_ = start_ + std::chrono::milliseconds(durationMs_);
  // The run gets its own copy of the settings; new addresses are written there through cdn, and
  // the caller's document stays unchanged.
  Run run{settings, Json::array(), Json::array()};
  Json& cdn = run.settings["cdn"];
  int64_t now = nowUnixMillis();
  auto benchmarkGroup = [&](const std::string& name, const std::string& group, Json& target, int base) {
    std::string prefix = name == "akamai"       ? "23.45.67."
                         : name == "cloudflare" ? "104.16.0."
                         : name == "cloudfront" ? "13.32.0."
                                                : "151.101.";
    // Groups a, b and c get the third octets 1, 65 and 129, so group b yields 151.101.65.x.
    if (name == "fastly") prefix += std::to_string(group.empty() ? 1 : 1 + 64 * (group[0] - 'a')) + ".";
    Json ips = Json::array();
    Json ms = Json::array();
    for (int i = 0; i < 3; ++i) {
      std::string ip = prefix + std::to_string(base + i + static_cast<int>(runs_ % 50));
      ips.push_back(ip);
      // Best first: 30, 37 and 44 ms with 90.5, 80.5 and 70.5 Mbps.
      ms.push_back(measurement(ip, 30 + 7 * i, 90.5 - 10 * i));
    }
    target["optimalIPv4"] = ips;
    target["measurements"] = ms;
    Json result{{"requestedProvider", provider.empty() ? "all" : provider}, {"selectedProvider", name}};
    if (!group.empty()) result["group"] = group;
    result["optimalIPv4"] = ips;
    result["measurements"] = ms;
    result["tested"] = kTested;
    result["reachable"] = 431;
    result["percentilePoolSize"] = 103;
    result["selectedCandidates"] = 64;
    result["batchCount"] = kTested / kBatchSize;
    result["certificateSucceeded"] = 60;
    result["throughputSucceeded"] = 12;
    result["succeeded"] = 3;
    result["startedAt"] = startedAt_;
    result["finishedAt"] = startedAt_;
    run.results.push_back(std::move(result));
  };
  for (const char* name : {"akamai", "cloudfront", "cloudflare", "fastly"}) {
    Json& p = cdn[name];
    // Naming a provider overrides its enabled flag. Otherwise get<bool> throws if the flag is
    // absent or not a boolean, so the settings must already be conformed.
    bool chosen = provider.empty() ? p["enabled"].get<bool>() : provider == name;
    if (!chosen) continue;
    p["lastBenchmarkAt"] = now;
    if (std::string(name) == "fastly") {
      for (const char* group : {"a", "b", "c"}) benchmarkGroup(name, group, cdn["fastlyGroups"][group], 10);
      // Every fastly run reports group d as failed next to the results of a, b and c.
      run.failures.push_back(Json{{"provider", name}, {"group", "d"}, {"message", "没有可用的候选地址，保留原结果"}});
      // The provider's own entry mirrors group a, so this must come after the groups have been
      // filled.
      p["optimalIPv4"] = cdn["fastlyGroups"]["a"]["optimalIPv4"];
      p["measurements"] = cdn["fastlyGroups"]["a"]["measurements"];
    } else {
      benchmarkGroup(name, "", p, 20);
    }
  }
  cdn["lastBenchmarkAt"] = now;
  return run;
}

Json CdnBenchmark::progress() const {
  auto now = Clock::now();
  bool running = now < end_;
  double part = 0;
  if (running && end_ > start_)
    part = std::chrono::duration<double>(now - start_) / std::chrono::duration<double>(end_ - start_);
  int batchCount = kTested / kBatchSize;
  int tested = running ? static_cast<int>(kTested * part) : 0;
  Json j{{"active", running}};
  if (running) {
    j["provider"] = provider_.empty() ? "akamai" : provider_;
    if (provider_ == "fastly") j["group"] = "a";
  }
  // With the default 1500 ms, latency lasts until 900 ms, certificate until 1200 ms and throughput
  // until the end.
  j["phase"] = !running ? "idle" : part < 0.6 ? "latency" : part < 0.8 ? "certificate" : "throughput";
  j["tested"] = tested;
  // Grows towards the 431 that start() reports: halfway, 256 are tested and 256 * 431 / 512 = 215
  // reachable.
  j["reachable"] = tested * 431 / kTested;
  j["percentilePoolSize"] = running ? 103 : 0;
  j["selectedCandidates"] = running ? 64 : 0;
  // Counts from 0 to 7; halfway through, the index is 4.
  j["batchIndex"] = running ? std::min(batchCount - 1, static_cast<int>(part * batchCount)) : 0;
  j["batchCount"] = running ? batchCount : 0;
  j["batchSize"] = running ? kBatchSize : 0;
  j["certificateSucceeded"] = running && part >= 0.6 ? 60 : 0;
  j["throughputSucceeded"] = running && part >= 0.8 ? 12 : 0;
  if (running) {
    j["startedAt"] = startedAt_;
    j["updatedAt"] = nowText();
  }
  return j;
}

}  // namespace nbr::simdaemon
