/*
 * Runs one connection as a chain of asynchronous steps: read, journal, pick a fault, answer,
 * write, then read again or close. Each handler holds a shared_ptr to the session, so the session
 * lives as long as an operation is pending, and it must be owned by a shared_ptr before start().
 * Delays and stream polling share one timer. A reply with a stream leaves the request cycle for
 * good: pump() then alternates between producing and writing while watchPeer() keeps a read open
 * to notice the client leaving.
 */
#include "control_session.h"

#include <strings.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace nbr::simdaemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::ordered_json;

namespace {

// White space inside the JSON value, before its closing bracket, so that a reader limited to
// fewer bytes sees the value cut short rather than a complete value followed by padding.
void pad(std::string& body, size_t size) {
  // For example {"a":1} padded to 10 becomes {"a":1   }. A size of 0 changes nothing, and an empty
  // body becomes all spaces.
  if (body.size() >= size) return;
  std::string spaces(size - body.size(), ' ');
  if (!body.empty() && (body.back() == '}' || body.back() == ']')) {
    body.insert(body.size() - 1, spaces);
  } else {
    body += spaces;
  }
}

std::string reasonFor(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.empty() ? "Unknown" : reason);
}

}  // namespace

// timer_ takes its executor from socket_, not from the moved parameter, so socket_ has to stay
// declared before timer_.
ControlSession::ControlSession(Socket socket, std::string transport, std::shared_ptr<SimCore> core)
    : socket_(std::move(socket)),
      transport_(std::move(transport)),
      core_(std::move(core)),
      timer_(socket_.get_executor()) {}

void ControlSession::start() { readRequest(); }

// Cancelling the timer and closing the socket ends pending waits and reads with an error, which
// releases the session references their handlers hold. Errors go to ec and are ignored, because
// several handlers may each call this for the same connection.
void ControlSession::close() {
  beast::error_code ec;
  timer_.cancel();
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

void ControlSession::readRequest() {
  // A parser handles a single message, so each request needs a new one, with its limits set again.
  // buffer_ is kept, since it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    // The client left or close() was called; there is nobody to answer.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof) {
      self->close();
      return;
    }
    if (ec) {
      // A request the parser refuses gets one plain answer, then the connection ends.
      int status = ec == http::error::body_limit ? 413 : 400;
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
      res->set(http::field::content_type, "application/json");
      res->body() = errorEnvelope("bad_request", ec.message()).dump();
      res->keep_alive(false);
      res->prepare_payload();
      http::async_write(self->socket_, *res, [self, res](beast::error_code, size_t) { self->close(); });
      return;
    }
    self->request_ = self->parser_->release();
    self->onRequest();
  });
}

void ControlSession::onRequest() {
  JournalEntry entry;
  entry.transport = transport_;
  entry.method = std::string(request_.method_string());
  entry.target = std::string(request_.target());
  for (const auto& field : request_)
    entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  entry.body = request_.body();
  // Record before any fault is taken, so that requests which hang or are dropped still show up in
  // the journal.
  uint64_t id = core_->journal.record(std::move(entry));

  // Faults are matched on the path without its query; with no '?' the substr keeps the whole
  // target.
  std::string path(request_.target().substr(0, request_.target().find('?')));
  std::optional<Fault> fault = core_->faults.take(path, transport_);
  if (fault && fault->delayMs > 0) {
    timer_.expires_after(std::chrono::milliseconds(fault->delayMs));
    timer_.async_wait([self = shared_from_this(), id, fault](beast::error_code ec) {
      // An error here means close() cancelled the wait, so the request must not be carried out.
      if (ec) return;
      self->answer(id, fault);
    });
    return;
  }
  answer(id, std::move(fault));
}

void ControlSession::answer(uint64_t journalId, std::optional<Fault> fault) {
  // A hanging request never reaches the API, and its journal entry is never marked as answered.
  if (fault && fault->hang) {
    hangUntilClosed();
    return;
  }
  ApiRequest request;
  request.method = std::string(request_.method_string());
  request.target = std::string(request_.target());
  request.authorization = std::string(request_[http::field::authorization]);
  // An absent header leaves the key unset, while an empty one sets it to an empty string; the
  // routes can tell the two apart.
  if (auto it = request_.find("Idempotency-Key"); it != request_.end())
    request.idempotencyKey = std::string(it->value());
  request.body = request_.body();
  request.transport = transport_;
  // The API does its work here, before any reply delay. The reply is shared so that it outlives
  // the timer wait.
  auto reply = std::make_shared<Reply>(core_->api.answer(request));
  if (fault && fault->dropAnswer) {
    // As if the daemon went away after doing the work: the client cannot know it was done.
    if (reply->afterWrite) reply->afterWrite();
    close();
    return;
  }
  if (reply->delayMs > 0) {
    // A long-running request (a benchmark): the answer comes when it is done.
    timer_.expires_after(std::chrono::milliseconds(reply->delayMs));
    timer_.async_wait([self = shared_from_this(), journalId, fault, reply](beast::error_code ec) {
      if (ec) return;
      self->send(journalId, fault, reply);
    });
    return;
  }
  send(journalId, std::move(fault), std::move(reply));
}

void ControlSession::send(uint64_t journalId, std::optional<Fault> fault, std::shared_ptr<Reply> replyPtr) {
  Reply& reply = *replyPtr;
  if (fault) {
    // The order of these overrides matters. A replaced status wipes headers, stream and body
    // first, so that a content type, disposition or body given by the same fault still applies on
    // top. Padding comes last and so works on the final body.
    if (fault->status) {
      reply.status = *fault->status;
      reply.headers.clear();
      reply.stream.reset();
      reply.body = fault->errorEnvelope ? fault->errorEnvelope->dump() : std::string();
    }
    if (fault->contentType) reply.contentType = *fault->contentType;
    if (fault->contentDisposition) {
      std::erase_if(reply.headers,
                    [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Disposition") == 0; });
      // An empty value in the fault removes the header without putting another in its place.
      if (!fault->contentDisposition->empty())
        reply.headers.emplace_back("Content-Disposition", *fault->contentDisposition);
    }
    if (fault->body) {
      reply.body = *fault->body;
      reply.stream.reset();
    }
    pad(reply.body, fault->padTo);
  }
  // The status line needs a three-digit code. It is settled before the journal entry, so the
  // journal shows what is sent.
  if (reply.status < 100 || reply.status > 999) reply.status = 500;
  core_->journal.answered(journalId, reply.status);

  if (reply.stream) {
    stream_ = std::move(reply.stream);
    startStream(reply.contentType);
    return;
  }

  if (fault && fault->cutBody) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
    if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // The length announces the full body, but just half follows: for 11 bytes the client gets 5
    // and then the connection closes.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    writeCut(std::move(head), reply.body.substr(0, reply.body.size() / 2));
    return;
  }

  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(reply.status));
  if (!reply.contentType.empty()) res->set(http::field::content_type, reply.contentType);
  for (const auto& [name, value] : reply.headers) res->set(name, value);
  bool keepAlive = request_.keep_alive();
  res->keep_alive(keepAlive);
  res->body() = std::move(reply.body);
  // Measure the response's own body, since reply.body has just been moved into it.
  res->content_length(res->body().size());
  auto afterWrite = std::move(reply.afterWrite);
  http::async_write(socket_, *res,
                    [self = shared_from_this(), res, keepAlive, afterWrite](beast::error_code ec, size_t) {
                      // This runs whether or not the write succeeded, and before the next request
                      // is read.
                      if (afterWrite) afterWrite();
                      if (ec || !keepAlive) {
                        self->close();
                        return;
                      }
                      self->readRequest();
                    });
}

void ControlSession::startStream(std::string contentType) {
  auto head = std::make_shared<std::string>("HTTP/1.1 200 OK\r\n");
  if (!contentType.empty()) *head += "Content-Type: " + contentType + "\r\n";
  *head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
  // head is captured so that the bytes being written stay alive until the handler runs.
  asio::async_write(socket_, asio::buffer(*head), [self = shared_from_this(), head](beast::error_code ec, size_t) {
    if (ec) {
      self->close();
      return;
    }
    self->watchPeer();
    self->pump();
  });
}

// Frames what the producer wrote as one chunk, or as a chunk per line when asked to.
void ControlSession::frameChunks() {
  // A chunk of size zero would mark the end of the body, so empty output must not be framed.
  if (streamOut_.empty()) return;
  auto chunk = [](std::string& out, std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out += size;
    out += data;
    out += "\r\n";
  };
  std::string framed;
  if (!core_->chunkPerLine) {
    chunk(framed, streamOut_);
  } else {
    std::string_view rest = streamOut_;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      // The newline stays in its chunk. "a\nbc" gives a chunk of 2 bytes, "a\n", and another of 2,
      // "bc"; a last line without a newline is sent as it is.
      end = end == std::string_view::npos ? rest.size() : end + 1;
      chunk(framed, rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  streamOut_ = std::move(framed);
}

void ControlSession::pump() {
  // A timer handler that was already queued when close() cancelled the timer still runs without an
  // error, so check the socket again.
  if (!socket_.is_open()) return;
  // Clearing is allowed because no write is under way: pump() runs just after the previous write
  // has finished or after a timer wait. asio does not copy streamOut_, so it must stay unchanged
  // during a write.
  streamOut_.clear();
  StreamProducer::Next next = stream_->produce(streamOut_, 256 * 1024);
  if (next == StreamProducer::Next::End) {
    // The final chunk after whatever was ready: a clean end of the body.
    frameChunks();
    streamOut_ += "0\r\n\r\n";
    asio::async_write(socket_, asio::buffer(streamOut_),
                      [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
    return;
  }
  if (streamOut_.empty()) {
    // Drop closes without the final zero chunk, so the client sees a broken body rather than a
    // clean end. Output that is ready is still written first, and the write handler closes
    // afterwards.
    if (next == StreamProducer::Next::Drop) {
      close();
      return;
    }
    // Nothing ready: look again shortly (new entries, heartbeats, switches).
    timer_.expires_after(std::chrono::milliseconds(10));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->pump();
    });
    return;
  }
  frameChunks();
  asio::async_write(socket_, asio::buffer(streamOut_), [self = shared_from_this(), next](beast::error_code ec, size_t) {
    if (ec || next == StreamProducer::Next::Drop) {
      self->close();
      return;
    }
    self->pump();
  });
}

void ControlSession::watchPeer() {
  // A streaming client sends nothing more; any read result means it went away.
  socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->close();
      return;
    }
    self->watchPeer();
  });
}

void ControlSession::hangUntilClosed() {
  // Never answer; keep reading (and discarding) until the peer goes away or the daemon stops.
  socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->close();
      return;
    }
    self->hangUntilClosed();
  });
}

void ControlSession::writeCut(std::string head, std::string partialBody) {
  // Head and half body go out as a single buffer, kept alive by the handler until the write is
  // done.
  auto data = std::make_shared<std::string>(std::move(head) + partialBody);
  asio::async_write(socket_, asio::buffer(*data),
                    [self = shared_from_this(), data](beast::error_code, size_t) { self->close(); });
}

}  // namespace nbr::simdaemon
