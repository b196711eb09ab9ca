#pragma once

// Keeps one long-lived log stream from the daemon open while the page wants logs, renumbers the
// entries into the program's own sequence, keeps the newest 1000 in memory and pushes them to
// the page as paced "nbr:logs" batches: small and frequent while the logs page is visible, large
// and rare while it is hidden. A broken or silent stream is reconnected from the last daemon
// cursor, so no entry reaches the page twice and none is lost that the daemon still holds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backendclient/client.h"
#include "common/context.h"
#include "common/error_codes.h"
#include "frontend/streams/emit.h"
#include "frontend/streams/log_batch.h"
#include "frontend/streams/stream_inbox.h"

namespace nbr::frontend {

struct LogBridgeTimings {
  std::chrono::milliseconds visibleFlush{50};
  std::chrono::milliseconds hiddenFlush{1000};
  std::chrono::milliseconds heartbeatTimeout{45000};
  std::chrono::milliseconds reconnectDelay{1000};
  // While no page shows the logs the stream is read this often at most: the hidden flush is
  // far longer, and a reader woken by every write of a busy daemon cost more than decoding.
  std::chrono::milliseconds hiddenReadGather{100};
};

class LogStreamBridge {
 public:
  static constexpr size_t kVisibleBatch = 100;
  static constexpr size_t kHiddenBatch = 1000;
  static constexpr size_t kCacheSize = 1000;
  static constexpr size_t kQueueCapacity = 256;
  static constexpr const char* kEvent = "nbr:logs";

  static constexpr const char* kClosedCode = errc::LogStreamClosed;

  // `client` is null when the control configuration could not be made; then, as without an
  // `emit`, no bridge ever starts. When `life` ends the bridge is closed. Batches go out only
  // while `pageOpen` says a page receives them.
  LogStreamBridge(const backendclient::Client* client, EmitTextFn emit, LogBridgeTimings timings = {},
                  const common::ContextPtr& life = common::Context::background(), PageOpenFn pageOpen = {});
  ~LogStreamBridge();

  // Ensures a bridge runs for `policy` (another policy replaces the running one) and returns the
  // cached events numbered above `after`.
  LogBatch StartLogStream(const std::string& policy, uint64_t after);
  // Cancels the running bridge and waits for its threads.
  void StopLogStream();
  // Stops for good (the program is quitting): later starts start nothing and say so.
  void CloseLogStream();
  void SetLogStreamVisible(bool visible);

  LogStreamBridge(const LogStreamBridge&) = delete;
  LogStreamBridge& operator=(const LogStreamBridge&) = delete;

 private:
  using Inbox = StreamInbox<backendclient::LogStreamEvent>;
  struct Pacing {
    std::chrono::milliseconds interval;
    size_t batchSize;
    bool visible;
    bool operator==(const Pacing&) const = default;
  };

  void runLogBridge(const common::ContextPtr& ctx, const std::string& policy, const std::shared_ptr<Inbox>& inbox);
  common::Status forwardLogEvents(const common::ContextPtr& ctx, Inbox& inbox, uint64_t& cursor);
  void publishLogBatch(const std::string& state, std::vector<backendclient::LogStreamEvent> events,
                       const std::string& errorCode, const std::string& message);
  Pacing pacing();
  std::vector<std::thread> takeRetired();

  bool pageOpen() const { return !pageOpen_ || pageOpen_(); }

  const backendclient::Client* client_;
  const EmitTextFn emit_;
  const PageOpenFn pageOpen_;
  const LogBridgeTimings timings_;
  const common::ContextPtr open_;  // parent of every bridge; ended when closed

  std::mutex logMu_;
  common::ContextPtr logCancel_;
  std::string logPolicy_;
  bool logVisible_ = true;
  std::shared_ptr<Inbox> logPace_;  // the running bridge's wake-ups
  std::deque<backendclient::LogStreamEvent> logCache_;
  uint64_t logNext_ = 0;
  std::string logState_;
  std::string logMessage_;
  std::thread thread_;
  std::vector<std::thread> retired_;  // replaced bridges, joined outside the lock
};

}  // namespace nbr::frontend
