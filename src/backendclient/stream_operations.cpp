#include <memory>
#include <string_view>

#include "backendclient/connection_line_decoder.h"
#include "backendclient/log_line_decoder.h"
#include "backendclient/operation_support.h"
#include "common/media_type.h"

namespace nbr::backendclient {

using common::fail;
using transports::HttpClient;

namespace {

constexpr size_t kLogLineLimit = 1 << 20;
constexpr size_t kConnectionLineLimit = 8 << 20;
constexpr size_t kReadChunk = 64 * 1024;

struct StreamRules {
  const char* path;
  size_t lineLimit;  // bytes per line, not counting the newline
  const char* badType;
  const char* badEvent;
};

// Splits a body into lines without ever holding more than one line (plus one read) in memory.
class LineReader {
 public:
  LineReader(transports::Response& response, size_t lineLimit, const Ctx& ctx, const Client::ReadGather& gather)
      : response_(response), limit_(lineLimit), ctx_(ctx), gather_(gather) {}

  // The next line without its "\n" (and without one trailing "\r"); nullopt at the clean end.
  // The view stays valid until the next call.
  common::Result<std::optional<std::string_view>> next() {
    for (;;) {
      if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
        if (newline - start_ > limit_) return fail(tooLong());
        std::string_view line(buffer_.data() + start_, newline - start_);
        start_ = scanned_ = newline + 1;
        return std::optional<std::string_view>(trimCR(line));
      }
      scanned_ = buffer_.size();
      if (buffer_.size() - start_ > limit_) return fail(tooLong());
      if (ended_) {
        if (start_ == buffer_.size()) return std::optional<std::string_view>();
        std::string_view line(buffer_.data() + start_, buffer_.size() - start_);  // a last line without a newline
        start_ = scanned_ = buffer_.size();
        return std::optional<std::string_view>(trimCR(line));
      }
      // Drop the lines already handed out, then read on into a separate chunk, so the buffer
      // grows only by what arrived.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      if (!chunk_) chunk_ = std::make_unique<char[]>(kReadChunk);
      if (drained_ && gather_) {
        if (auto wait = gather_(); wait.count() > 0) ctx_->waitFor(wait);
      }
      auto n = response_.read(chunk_.get(), kReadChunk);
      if (!n) return fail(n.error());
      if (*n == 0) ended_ = true;
      drained_ = *n < kReadChunk;  // a full read leaves more waiting
      buffer_.append(chunk_.get(), *n);
    }
  }

 private:
  static common::Error tooLong() { return common::Error::make("stream line too long"); }
  static std::string_view trimCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  transports::Response& response_;
  size_t limit_;
  const Ctx& ctx_;
  const Client::ReadGather& gather_;
  bool drained_ = false;  // the last read took everything that had arrived
  std::string buffer_;
  std::unique_ptr<char[]> chunk_;
  size_t start_ = 0;    // where the next line begins in buffer_
  size_t scanned_ = 0;  // buffer_ up to here holds no newline after start_
  bool ended_ = false;
};

// Both streams carry thousands of records a second: each has a decoder that builds no document.
bool decodeLine(std::string_view line, LogStreamEvent& event) { return decodeLogStreamLine(line, event); }

bool decodeLine(std::string_view line, ConnectionStreamEvent& event) { return decodeConnectionStreamLine(line, event); }

template <typename Event>
common::Status readStream(const Client& client, const Ctx& ctx, const std::string& policy, uint64_t after,
                          const StreamRules& rules, const std::function<common::Status(Event&)>& handler,
                          const Client::ReadGather& gather) {
  const std::string path = std::string(rules.path) + "?after=" + std::to_string(after);
  return client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        detail::liftTimeLimit(http);
        transports::Request request;
        request.url = base + path;
        setRequestHeaders(request, token);
        auto response = TRY(http.send(ctx, std::move(request)));
        if (response->status() != 200) return fail(decodeAPIError(*response).toError());
        auto mediaType = common::parseMediaType(response->headers().get("Content-Type").value_or(""));
        if (!mediaType || mediaType->type != "application/x-ndjson") return fail(rules.badType);

        Event connected;
        connected.type = "connected";
        TRY(handler(connected));
        LineReader lines(*response, rules.lineLimit, ctx, gather);
        for (;;) {
          auto line = lines.next();
          if (!line) {
            if (auto why = ctx->err()) return fail(*why);
            return fail(line.error());
          }
          if (!*line) break;
          Event event;
          if (!decodeLine(**line, event)) return fail(rules.badEvent);
          TRY(handler(event));
        }
        if (auto why = ctx->err()) return fail(*why);
        return common::Status{};
      });
}

}  // namespace

common::Status Client::StreamLogs(const Ctx& ctx, const std::string& policy, uint64_t after,
                                  const std::function<common::Status(LogStreamEvent&)>& handler,
                                  const ReadGather& gather) const {
  static constexpr StreamRules rules{"/v1/logs/stream", kLogLineLimit, "日志流返回类型无效", "日志流事件无效"};
  return readStream(*this, ctx, policy, after, rules, handler, gather);
}

common::Status Client::StreamConnections(const Ctx& ctx, const std::string& policy, uint64_t after,
                                         const std::function<common::Status(ConnectionStreamEvent&)>& handler,
                                         const ReadGather& gather) const {
  static constexpr StreamRules rules{"/v1/connections/stream", kConnectionLineLimit, "连接流返回类型无效",
                                     "连接流事件无效"};
  return readStream(*this, ctx, policy, after, rules, handler, gather);
}

}  // namespace nbr::backendclient
