#pragma once

// The two ndjson streams. The connection serving a stream calls `produce` on its I/O thread
// whenever it can write; a producer hands out what is ready and never blocks. Heartbeats are sent
// while idle; stream faults change what goes out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_table.h"
#include "log_ring.h"
#include "stream_faults.h"

namespace nbr::simdaemon {

class StreamProducer {
 public:
  enum class Next {
    Continue,  // call again (after a short wait when nothing was produced)
    Drop,      // write what was produced, then cut the connection without ending the body
    End,       // write what was produced, then end the body cleanly
  };
  virtual ~StreamProducer() { faults_.closed(stream_); }
  // Appends ready lines to `out` (about `maxBytes` at most).
  Next produce(std::string& out, size_t maxBytes);

 protected:
  StreamProducer(std::string stream, StreamFaults& faults, const std::atomic<int>& heartbeatMs);
  // Appends event lines without terminators, one per element; true when anything was ready.
  virtual void events(std::vector<std::string>& lines, size_t maxBytes, const StreamFault& fault) = 0;
  virtual std::string heartbeat() = 0;
  virtual std::string gapEvent() = 0;

 private:
  std::string stream_;
  StreamFaults& faults_;
  const std::atomic<int>& heartbeatMs_;
  std::chrono::steady_clock::time_point lastLine_;
  long linesSent_ = 0;
};

class LogStreamProducer final : public StreamProducer {
 public:
  LogStreamProducer(const LogRing& ring, uint64_t after, StreamFaults& faults, const std::atomic<int>& heartbeatMs);

 private:
  void events(std::vector<std::string>& lines, size_t maxBytes, const StreamFault& fault) override;
  std::string heartbeat() override;
  std::string gapEvent() override;

  const LogRing& ring_;
  uint64_t after_;
};

class ConnectionStreamProducer final : public StreamProducer {
 public:
  ConnectionStreamProducer(ConnectionTable& table, uint64_t after, StreamFaults& faults,
                           const std::atomic<int>& heartbeatMs);

 private:
  void events(std::vector<std::string>& lines, size_t maxBytes, const StreamFault& fault) override;
  std::string heartbeat() override;
  std::string gapEvent() override;

  ConnectionTable& table_;
  std::string epoch_;
  uint64_t after_;
};

}  // namespace nbr::simdaemon
