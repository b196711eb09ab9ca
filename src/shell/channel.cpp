/*
 * Carries calls, replies, cancels and events over one stream socket, in both directions. Outgoing
 * messages are serialized, framed and written by the thread that sends them; incoming bytes are
 * read on a dedicated thread, cut into frames, parsed and dispatched to a handler or to the
 * callback waiting for that id. The pending map joins the two sides: whoever removes an entry runs
 * its callback, so a reply, a cancel, a failed send and the end of the channel cannot answer the
 * same call twice.
 */
#include "shell/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <vector>

#include "common/log.h"
#include "shell/bridge_protocol.h"

namespace nbr::shell {
namespace {

// Compact, ASCII-only output. Invalid UTF-8 in a string becomes a replacement character; the
// default error handler would throw instead.
std::string dumpSafe(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

common::Result<uint64_t> readId(const Json& v) {
  // Accepts both integer representations the JSON type may hold: 7 passes, while -1, 7.0 and "7"
  // are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    return common::fail("channel: id must be a non-negative integer");
  return v.get<uint64_t>();
}

}  // namespace

// Writes the length high byte first: a 300-byte payload (0x12c) starts with 00 00 01 2c. The
// length must fit in 32 bits, which `send` ensures by checking the frame limit first.
std::string encodeFrame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

common::Status FrameReader::feed(std::string_view bytes) {
  if (failed_) return common::fail("channel: frame too large");
  // Everything buffered has been handed out, so the storage can be reused without moving any
  // bytes.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(bytes);
  // Checked as soon as a length is complete, so an oversized frame is never buffered.
  if (buffer_.size() - offset_ >= 4) {
    auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    // Reads through unsigned char, since a plain char of 0x80 or more could sign-extend and spoil
    // the sum. Bytes 00 00 01 2c give 256 + 44 = 300.
    size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    if (n > kMaxChannelFrameBytes) {
      failed_ = true;
      buffer_.clear();
      offset_ = 0;
      return common::fail("channel: frame too large");
    }
  }
  return {};
}

// An empty result means either that more bytes are needed or that the reader has failed;
// `failed()` tells them apart. A zero-length frame comes back as an empty string, not as nullopt.
// `offset_` never passes the end of the buffer, so the subtractions cannot wrap.
std::optional<std::string> FrameReader::next() {
  if (failed_ || buffer_.size() - offset_ < 4) return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  if (n > kMaxChannelFrameBytes) {
    failed_ = true;
    return std::nullopt;
  }
  if (buffer_.size() - offset_ - 4 < n) return std::nullopt;
  std::string frame = buffer_.substr(offset_ + 4, n);
  offset_ += 4 + n;
  // Keep the buffer from growing with consumed bytes.
  if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    // Erasing moves the unread tail, so it waits until consumed bytes are more than half the
    // buffer: with 70000 consumed it runs for a buffer of 100000 bytes but not for one of 200000.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return frame;
}

// The kind is decided by which key is present, tested in the order cancel, name, ok, method. An
// object with both "cancel" and "id" is therefore a cancel, and one with "ok" is a reply even if
// it also names a method.
common::Result<ChannelMessage> parseChannelMessage(std::string_view text) {
  if (text.size() > kMaxChannelFrameBytes) return common::fail("channel: message too large");
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded()) return common::fail("channel: message is not JSON");
  if (!msg.is_object()) return common::fail("channel: message is not an object");
  if (auto c = msg.find("cancel"); c != msg.end()) return ChannelMessage{ChannelCancel{TRY(readId(*c))}};
  if (auto name = msg.find("name"); name != msg.end()) {
    if (!name->is_string() || name->get_ref<const std::string&>().empty())
      return common::fail("channel: event name must be a non-empty string");
    ChannelEvent event;
    event.name = name->get<std::string>();
    if (auto data = msg.find("data"); data != msg.end()) event.data = std::move(*data);
    event.text = std::string(text);
    return ChannelMessage{std::move(event)};
  }
  auto id = msg.find("id");
  if (id == msg.end()) return common::fail("channel: message has no id");
  uint64_t callId = TRY(readId(*id));
  if (auto ok = msg.find("ok"); ok != msg.end()) {
    if (!ok->is_boolean()) return common::fail("channel: ok must be a boolean");
    // Starts as a success holding null, so {"id":3,"ok":true} without a "result" is valid. A
    // failure must carry a string "error".
    ChannelReply reply{callId, Json(nullptr)};
    if (ok->get<bool>()) {
      if (auto result = msg.find("result"); result != msg.end()) reply.result = std::move(*result);
    } else {
      auto error = msg.find("error");
      if (error == msg.end() || !error->is_string()) return common::fail("channel: error must be a string");
      reply.result = common::fail(error->get<std::string>());
    }
    return ChannelMessage{std::move(reply)};
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return common::fail("channel: method must be a non-empty string");
  ChannelCall call;
  call.id = callId;
  call.method = method->get<std::string>();
  // Missing or null args leave the default empty array, so a handler always receives an array.
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_array()) return common::fail("channel: args must be an array");
    call.args = std::move(*args);
  }
  if (auto window = msg.find("window"); window != msg.end()) {
    if (!window->is_string()) return common::fail("channel: window must be a string");
    call.window = window->get<std::string>();
  }
  return ChannelMessage{std::move(call)};
}

// Everything the reader thread and the Channel share. The descriptor is closed only when the last
// owner lets go, so its number cannot be reused while the reader may still be in `read`. `mu`
// guards `pending` and `nextId`; `writeMu` is separate, so a slow write does not hold up the
// matching of replies.
struct Channel::State {
  State(int fd, Handlers handlers) : fd(fd), handlers(std::move(handlers)) {}
  ~State() { ::close(fd); }

  common::Status send(std::string_view payload);
  void finish(const std::string& why);
  void dispatch(std::string_view text);
  common::Status reply(uint64_t id, const common::Result<Json>& result);

  int fd;
  Handlers handlers;
  std::mutex writeMu;
  std::mutex mu;
  std::map<uint64_t, Done> pending;
  // Starts at 1 because `call` returns 0 for a call that failed at once.
  uint64_t nextId = 1;
  std::atomic<bool> closed{false};
  std::once_flag finished;
};

Channel::Channel(int fd, Handlers handlers) : state_(std::make_shared<State>(fd, std::move(handlers))) {
  // The thread captures the state rather than `this`, so it can outlive the Channel object.
  reader_ = std::thread([state = state_] { readLoop(state); });
}

// Closing comes first because it wakes the blocked `read`; joining before that could wait forever.
// A thread cannot join itself, so when the reader runs this destructor it is detached and keeps
// the state through its own pointer.
Channel::~Channel() {
  close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

bool Channel::closed() const { return state_->closed; }

void Channel::close() {
  // Wakes the reader, which ends the channel.
  ::shutdown(state_->fd, SHUT_RDWR);
  // Runs on the calling thread, so unless the reader has already ended the channel, the waiting
  // callbacks and `onClosed` run here.
  state_->finish("closed");
}

size_t Channel::pendingCalls() {
  std::lock_guard lock(state_->mu);
  return state_->pending.size();
}

// Ends the channel once; the first reason given is the one reported. `closed` is set before `mu`
// is taken, and `call` checks it under `mu`, so a new call either lands in the map before the swap
// and is failed here, or is refused.
void Channel::State::finish(const std::string& why) {
  std::call_once(finished, [&] {
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
    std::map<uint64_t, Done> waiting;
    {
      std::lock_guard lock(mu);
      waiting.swap(pending);
    }
    // Runs after `mu` is released, so a callback may use methods that lock it, such as
    // `pendingCalls`.
    for (auto& [id, done] : waiting) done(common::fail("the window channel ended: " + why));
    if (handlers.onClosed) handlers.onClosed(why);
  });
}

void Channel::readLoop(const std::shared_ptr<State>& state) {
  FrameReader frames;
  std::vector<char> buf(64 * 1024);
  std::string why = "peer closed";
  while (!state->closed) {
    ssize_t n = ::read(state->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly end of the stream and keeps the reason "peer closed"; a negative count is
    // a real error, as EINTR was handled above.
    if (n <= 0) {
      if (n < 0) why = "read failed";
      break;
    }
    if (auto fed = frames.feed(std::string_view(buf.data(), static_cast<size_t>(n))); !fed) {
      why = fed.error().text();
      break;
    }
    while (auto frame = frames.next()) state->dispatch(*frame);
    // `next` also returns nothing when it refuses a frame, so the drain loop ending does not by
    // itself mean that all is well.
    if (frames.failed()) {
      why = "channel: frame too large";
      break;
    }
  }
  state->finish(why);
}

void Channel::State::dispatch(std::string_view text) {
  auto parsed = parseChannelMessage(text);
  if (!parsed) {
    common::logf("window channel: refused a message ({})", parsed.error().text());
    return;
  }
  if (auto* call = std::get_if<ChannelCall>(&*parsed)) {
    // Without a handler the caller still gets an error reply, so its call does not stay pending.
    if (handlers.onCall) {
      handlers.onCall(std::move(*call));
    } else {
      (void)reply(call->id, common::fail("unknown method: " + call->method));
    }
  } else if (auto* cancel = std::get_if<ChannelCancel>(&*parsed)) {
    if (handlers.onCancel) handlers.onCancel(cancel->id);
  } else if (auto* answer = std::get_if<ChannelReply>(&*parsed)) {
    Done done;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(answer->id);
      if (it == pending.end()) return;  // cancelled here already
      // Taken out under the lock but run after it, so the callback can make another call on this
      // channel.
      done = std::move(it->second);
      pending.erase(it);
    }
    done(std::move(answer->result));
  } else if (auto* event = std::get_if<ChannelEvent>(&*parsed)) {
    if (handlers.onEvent) handlers.onEvent(std::move(*event));
  }
}

// The lock is held for the whole frame because the socket may accept only part of it at a time; a
// second writer in between would mix its bytes into this frame. MSG_NOSIGNAL turns a vanished peer
// into an error return instead of SIGPIPE.
common::Status Channel::State::send(std::string_view payload) {
  if (payload.size() > kMaxChannelFrameBytes) return common::fail("channel: message too large");
  if (closed) return common::fail("the window channel is closed");
  std::string frame = encodeFrame(payload);
  std::lock_guard lock(writeMu);
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return common::fail("the window channel is closed");
    sent += static_cast<size_t>(n);
  }
  return {};
}

uint64_t Channel::call(const std::string& method, const Json& args, Done done, const std::string& window) {
  auto& s = *state_;
  uint64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      id = s.nextId++;
      // Registered before sending, because the reply can reach the reader thread before `send`
      // returns.
      s.pending[id] = done;
    }
  }
  if (id == 0) {
    done(common::fail("the window channel is closed"));
    return 0;
  }
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["args"] = args;
  if (!window.empty()) msg["window"] = window;
  if (auto sent = s.send(dumpSafe(msg)); !sent) {
    Done failed;
    {
      std::lock_guard lock(s.mu);
      // `finish` or `cancel` may have taken the entry already and run the callback; only an entry
      // still present is failed here.
      if (auto it = s.pending.find(id); it != s.pending.end()) {
        failed = std::move(it->second);
        s.pending.erase(it);
      }
    }
    if (failed) failed(common::fail(sent.error()));
    return 0;
  }
  return id;
}

// Must not be called on the reader thread, which would then wait for a reply that it alone can
// read. There is no timeout. The callback may run inside `call` itself, before the wait begins;
// the predicate sees the stored result and returns at once.
common::Result<Json> Channel::callAndWait(const std::string& method, const Json& args, const std::string& window) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<common::Result<Json>> result;
  };
  auto slot = std::make_shared<Slot>();
  call(
      method, args,
      [slot](common::Result<Json> r) {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
        slot->cv.notify_all();
      },
      window);
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

// Removes the entry before telling the peer, so a reply that crosses the cancel finds nothing and
// is dropped. An unknown or already answered id does nothing and sends nothing. The callback runs
// on the calling thread, whether or not the cancel could be sent.
void Channel::cancel(uint64_t id) {
  auto& s = *state_;
  Done done;
  {
    std::lock_guard lock(s.mu);
    auto it = s.pending.find(id);
    if (it == s.pending.end()) return;
    done = std::move(it->second);
    s.pending.erase(it);
  }
  (void)s.send("{\"cancel\":" + std::to_string(id) + "}");
  done(common::fail("canceled"));
}

common::Status Channel::reply(uint64_t id, const common::Result<Json>& result) { return state_->reply(id, result); }

common::Status Channel::State::reply(uint64_t id, const common::Result<Json>& result) {
  Json msg = Json::object();
  msg["id"] = id;
  if (result) {
    msg["ok"] = true;
    msg["result"] = *result;
  } else {
    msg["ok"] = false;
    msg["error"] = result.error().text();
  }
  return send(dumpSafe(msg));
}

common::Status Channel::emit(std::string_view name, const Json& data) { return state_->send(eventMessage(name, data)); }

// Only the size is checked here; the peer sorts the record by its keys like any other message.
common::Status Channel::emitText(std::string_view record) { return state_->send(record); }

}  // namespace nbr::shell
