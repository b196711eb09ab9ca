#pragma once

// Mirrors the daemon's table of forwarded sessions and keeps the page up to date: takes a
// snapshot, follows the connection stream from its cursor, applies every change to its own copy
// and sends "nbr:connections" batches (changes coalesced per flush interval: 1 s while the page
// is visible, 5 s while hidden) and "nbr:traffic" records (at most once per second, only when a
// counter changed). A stream that breaks, stalls, reports a gap or changes epoch makes it take a
// new snapshot. Also forwards the page's forced disconnects.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backendclient/client.h"
#include "common/context.h"
#include "common/error_codes.h"
#include "frontend/streams/connection_batch.h"
#include "frontend/streams/connection_mirror.h"
#include "frontend/streams/emit.h"
#include "frontend/streams/stream_inbox.h"

namespace nbr::frontend {

struct ConnectionBridgeTimings {
  std::chrono::milliseconds visibleFlush{1000};
  std::chrono::milliseconds hiddenFlush{5000};
  std::chrono::milliseconds trafficInterval{1000};
  std::chrono::milliseconds heartbeatTimeout{45000};
  std::chrono::milliseconds reconnectDelay{1000};
  std::chrono::milliseconds disconnectDeadline{8000};
  std::chrono::milliseconds disconnectAllDeadline{12000};
  // While no page shows the table the stream is read this often at most (see the log bridge).
  std::chrono::milliseconds hiddenReadGather{100};
};

class ConnectionStreamBridge {
 public:
  static constexpr size_t kQueueCapacity = 256;
  static constexpr const char* kEvent = "nbr:connections";
  static constexpr const char* kTrafficEvent = "nbr:traffic";

  static constexpr const char* kClosedCode = errc::ConnectionStreamClosed;

  // `client` is null when the control configuration could not be made; then, as without an
  // `emit`, no bridge ever starts, and disconnects answer "platform_paths_unavailable". When
  // `life` ends the bridge is closed and running disconnects are cancelled. Batches and traffic
  // go out only while `pageOpen` says a page receives them.
  ConnectionStreamBridge(const backendclient::Client* client, EmitTextFn emit, ConnectionBridgeTimings timings = {},
                         const common::ContextPtr& life = common::Context::background(), PageOpenFn pageOpen = {});
  ~ConnectionStreamBridge();

  // Ensures a bridge runs for `policy` (another policy replaces the running one) and returns the
  // whole mirrored table as a reset batch.
  ConnectionBatch StartConnectionStream(const std::string& policy);
  // Cancels the running bridge and waits for its threads.
  void StopConnectionStream();
  // Stops for good (the program is quitting): later starts start nothing and say so.
  void CloseConnectionStream();
  void SetConnectionStreamVisible(bool visible);

  // Forced disconnects; the mirror learns their outcome from the stream.
  backendclient::ConnectionDisconnectResult DisconnectConnection(const std::string& policy, const std::string& epoch,
                                                                 const std::string& id);
  backendclient::ConnectionDisconnectAllResult DisconnectAllConnections(const std::string& policy,
                                                                        const std::string& epoch);

  ConnectionStreamBridge(const ConnectionStreamBridge&) = delete;
  ConnectionStreamBridge& operator=(const ConnectionStreamBridge&) = delete;

 private:
  using Inbox = StreamInbox<backendclient::ConnectionStreamEvent>;

  void runConnectionBridge(const common::ContextPtr& ctx, const std::string& policy,
                           const std::shared_ptr<Inbox>& inbox);
  common::Status forwardConnectionEvents(const common::ContextPtr& ctx, const std::string& policy,
                                         const std::shared_ptr<Inbox>& inbox,
                                         const backendclient::ConnectionSnapshot& snapshot);
  void emitConnectionBatch(ConnectionBatch batch);
  void publishStateBatch(const std::string& state, const std::string& errorCode, const std::string& message);
  void emitTraffic(const backendclient::ConnectionStreamEvent& event);
  ConnectionBatch resetBatchLocked() const;
  std::chrono::milliseconds flushInterval();
  std::chrono::milliseconds readGather();

  bool pageOpen() const { return !pageOpen_ || pageOpen_(); }

  const backendclient::Client* client_;
  const EmitTextFn emit_;
  const PageOpenFn pageOpen_;
  const ConnectionBridgeTimings timings_;
  const common::ContextPtr open_;  // parent of every bridge and disconnect; ended when closed

  mutable std::mutex connectionMu_;
  common::ContextPtr connectionCancel_;
  std::string connectionPolicy_;
  bool connectionVisible_ = true;
  std::shared_ptr<Inbox> connectionPace_;  // the running bridge's wake-ups
  ConnectionMirror mirror_;
  std::string connectionState_;
  std::string connectionMessage_;
  std::thread thread_;
  std::vector<std::thread> retired_;  // replaced bridges, joined outside the lock
};

}  // namespace nbr::frontend
