#pragma once

// Misbehaviour of the two streams ("logs" and "connections"). Lasting switches (drop after N
// lines, silence, CRLF endings) apply to every stream of that kind while set; one-shot switches
// (gap, epoch change, over-long, blank and bad lines) are taken by the first stream that sends
// its next line. Thread-safe.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "sim_daemon.h"

namespace nbr::simdaemon {

common::Result<StreamFault> streamFaultFromJson(const nlohmann::ordered_json& value);

class StreamFaults {
 public:
  // `stream` is "logs" or "connections".
  void set(const std::string& stream, StreamFault fault);
  void clear();
  // The fault in force for a stream; one-shot switches are handed out once.
  StreamFault take(const std::string& stream);
  // Streams whose response is still being written; a test waits for the last one to end
  // before it arms a fault, so a stream that is closing cannot take it.
  void opened(const std::string& stream) { ++(stream == "logs" ? openLogs_ : openConnections_); }
  void closed(const std::string& stream) { --(stream == "logs" ? openLogs_ : openConnections_); }
  int openCount(const std::string& stream) const { return stream == "logs" ? openLogs_ : openConnections_; }

 private:
  std::mutex mu_;
  StreamFault logs_;
  StreamFault connections_;
  std::atomic<int> openLogs_{0};
  std::atomic<int> openConnections_{0};
};

}  // namespace nbr::simdaemon
