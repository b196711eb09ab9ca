#pragma once

// The private channel between the resident program and its window process: a stream socket
// carrying length-prefixed JSON records of the same shapes the page already speaks.
//
// Frame: 4-byte big-endian length, then that many bytes of JSON text (one object):
//   {"id": N, "method": "<Name>", "args": [...], "window": "<name>"}   call ("window" optional)
//   {"cancel": N}                                                    cancel a call made earlier
//   {"id": N, "ok": true, "result": ...} / {"id": N, "ok": false, "error": "..."}   reply
//   {"name": "nbr:...", "data": ...}                                 event
// Each side numbers its own calls; a reply always answers a call its receiver made.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/error.h"
#include "common/json.h"

namespace nbr::shell {

using common::Json;

// Larger than any page message (8 MiB) plus its envelope; a bigger frame ends the channel.
inline constexpr size_t kMaxChannelFrameBytes = 16 * 1024 * 1024;

std::string encodeFrame(std::string_view payload);

// Splits a byte stream into frames.
class FrameReader {
 public:
  // Fails, and stays failed, on a frame announced larger than the limit.
  common::Status feed(std::string_view bytes);
  std::optional<std::string> next();
  // True once a frame was refused, by `feed` or by `next` (a frame behind another in one feed).
  bool failed() const { return failed_; }

 private:
  std::string buffer_;
  size_t offset_ = 0;
  bool failed_ = false;
};

struct ChannelCall {
  uint64_t id = 0;
  std::string method;
  Json args = Json::array();
  std::string window;
};
struct ChannelCancel {
  uint64_t id = 0;
};
struct ChannelReply {
  uint64_t id = 0;
  common::Result<Json> result = Json(nullptr);
};
struct ChannelEvent {
  std::string name;
  Json data;
  std::string text;  // the record as received, handed on to pages unchanged
};
using ChannelMessage = std::variant<ChannelCall, ChannelCancel, ChannelReply, ChannelEvent>;

common::Result<ChannelMessage> parseChannelMessage(std::string_view text);

class Channel {
 public:
  struct Handlers {
    // Each runs on the channel's reader thread, never under a lock of the channel. Answer a
    // call with `reply`; it may be answered later from any thread.
    std::function<void(ChannelCall)> onCall;
    std::function<void(uint64_t id)> onCancel;
    std::function<void(ChannelEvent)> onEvent;
    // Once, when the channel ends for any reason (peer gone, bad frame, `close`).
    std::function<void(const std::string& why)> onClosed;
  };

  // Takes `fd` (a connected stream socket) and starts reading.
  Channel(int fd, Handlers handlers);
  ~Channel();  // closes; joins the reader unless called on it
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  using Done = std::function<void(common::Result<Json>)>;
  // Sends a call; `done` runs exactly once: with the reply, or with an error when the call is
  // cancelled or the channel ends first. Returns the call's id (0 when it failed at once).
  uint64_t call(const std::string& method, const Json& args, Done done, const std::string& window = {});
  // Waits for the reply (or the channel's end).
  common::Result<Json> callAndWait(const std::string& method, const Json& args, const std::string& window = {});
  // Tells the peer to stop a call and ends it here with "canceled".
  void cancel(uint64_t id);
  common::Status reply(uint64_t id, const common::Result<Json>& result);
  common::Status emit(std::string_view name, const Json& data);
  // Sends an event record as it is (already `{"name":...,"data":...}` text).
  common::Status emitText(std::string_view record);

  void close();
  bool closed() const;
  size_t pendingCalls();

 private:
  // Shared with the reader thread, so a channel released from one of its own handlers stays
  // valid until the reader has returned.
  struct State;
  static void readLoop(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace nbr::shell
