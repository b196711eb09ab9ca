#include "transports/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <mutex>

namespace nbr::transports {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using common::Error;
using common::fail;

namespace {
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
}  // namespace

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

struct Connection {
  asio::io_context ioc{1};
  asio::generic::stream_protocol::socket socket{ioc};
  boost::beast::flat_buffer buffer;
  Clock::time_point idleSince{};
};

namespace {

// Lets a context's cancellation reach the one operation that is running on a connection. A
// context may run its callbacks on another thread after the operation has finished and the
// connection is gone, so the pointer is only used under the lock, and detach clears it: once
// detached, a late cancellation touches nothing.
class CancelHook : public std::enable_shared_from_this<CancelHook> {
 public:
  explicit CancelHook(Connection& conn) : conn_(&conn) {}
  void fire() {
    std::lock_guard lock(mu_);
    if (!conn_) return;
    asio::post(conn_->ioc, [self = shared_from_this()] { self->cancelSocket(); });
  }
  void detach() {
    std::lock_guard lock(mu_);
    conn_ = nullptr;
  }

 private:
  // Runs on the connection's own thread, inside its io_context.
  void cancelSocket() {
    std::lock_guard lock(mu_);
    if (!conn_) return;
    boost::system::error_code ignored;
    conn_->socket.cancel(ignored);
  }

  std::mutex mu_;
  Connection* conn_;
};

// Runs one asynchronous operation on the connection's own io_context until it completes, the
// deadline passes or the context ends. The failure says which of them happened.
template <typename Start>
common::Result<size_t> runOperation(Connection& conn, const common::ContextPtr& ctx,
                                    std::optional<Clock::time_point> deadline, Start start) {
  if (auto why = ctx->err()) return fail(*why);
  boost::system::error_code result;
  size_t transferred = 0;
  bool finished = false;
  start([&](boost::system::error_code ec, size_t n) {
    result = ec;
    transferred = n;
    finished = true;
  });
  auto hook = std::make_shared<CancelHook>(conn);
  auto registration = ctx->onDone([hook] { hook->fire(); });
  bool expired = false;
  conn.ioc.restart();
  while (!finished) {
    if (deadline && !expired) {
      conn.ioc.run_one_until(*deadline);
      if (!finished && Clock::now() >= *deadline) {
        expired = true;
        boost::system::error_code ignored;
        conn.socket.cancel(ignored);
      }
    } else {
      conn.ioc.run_one();
    }
    if (conn.ioc.stopped()) conn.ioc.restart();
  }
  registration.release();
  hook->detach();
  // Drop the posted cancellation, if any, now that the hook is detached.
  conn.ioc.restart();
  conn.ioc.poll();
  if (!result) return transferred;
  if (auto why = ctx->err()) return fail(*why);
  if (expired) return fail(Error::deadlineExceeded().wrap("request time limit exceeded"));
  if (result.category() == boost::system::system_category())
    return fail(Error::fromErrno(result.value(), "network").replaceText(result.message()));
  return fail(Error::make(result.message()));
}

}  // namespace

struct Pool {
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  Duration timeout{};
  static constexpr size_t kMaxIdle = 2;
  static constexpr Duration kIdleTimeout = std::chrono::seconds(30);

  std::unique_ptr<Connection> take() {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    while (!idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle.back());
      idle.pop_back();
      if (now - conn->idleSince < kIdleTimeout) return conn;
    }
    return nullptr;
  }

  void put(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdle) return;
    conn->idleSince = Clock::now();
    idle.push_back(std::move(conn));
  }
};

// The most a read of the body takes from the socket at once.
constexpr size_t kMaxBufferedRead = 64 * 1024;

struct Response::Parser {
  http::response_parser<http::buffer_body> parser;
};

Response::Response() : parser_(std::make_unique<Parser>()) {
  // Callers bound what they read themselves; a stream's body has no size of its own.
  parser_->parser.body_limit(boost::none);
}

Response::~Response() {
  if (conn_ && !broken_ && parser_->parser.is_done() && parser_->parser.keep_alive()) {
    pool_->put(std::move(conn_));
  }
}

common::Result<size_t> Response::read(char* buf, size_t max) {
  if (max == 0) return size_t{0};
  auto& parser = parser_->parser;
  // Beast reads from the socket only as much as the connection's buffer holds free; the parser
  // empties it into `buf` every time, so without room made here it would stay at its first size
  // and a stream would come in a few hundred bytes per system call.
  if (conn_->buffer.capacity() < max) conn_->buffer.reserve(std::min(max, kMaxBufferedRead));
  size_t taken = 0;
  while (!parser.is_done()) {
    parser.get().body().data = buf + taken;
    parser.get().body().size = max - taken;
    // What has arrived is parsed here, across every chunk it holds: the read operation below
    // stops after each piece of a chunked body, and a sender that flushes every line would cost
    // a round through the I/O loop per line. Only an empty buffer waits for the socket.
    if (conn_->buffer.size() > 0) {
      parser.eager(true);
      boost::system::error_code ec;
      conn_->buffer.consume(parser.put(conn_->buffer.data(), ec));
      taken = max - parser.get().body().size;
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        broken_ = true;
        if (taken > 0) return taken;
        return fail(Error::make(ec.message()));
      }
      if (taken > 0 || parser.is_done()) return taken;
    }
    parser.eager(false);
    auto got = runOperation(*conn_, ctx_, deadline_, [&](auto handler) {
      // A full buffer is not an error here: the caller reads on.
      // read_some returns as soon as some of the body arrived: streams must not wait for more.
      http::async_read_some(conn_->socket, conn_->buffer, parser,
                            [handler = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
                              if (ec == http::error::need_buffer) ec = {};
                              handler(ec, n);
                            });
    });
    taken = max - parser.get().body().size;
    if (!got) {
      broken_ = true;
      if (taken > 0) return taken;  // hand over what arrived; the error comes with the next read
      return fail(got.error());
    }
    if (taken > 0 && conn_->buffer.size() == 0) return taken;
  }
  return taken;
}

common::Result<std::string> Response::readUpTo(size_t limit, std::string* partial) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    auto n = read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!n) {
      if (partial) *partial = std::move(out);
      return fail(n.error());
    }
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

HttpClient::HttpClient(std::string host, Duration timeout, Dialer dialer)
    : host_(std::move(host)), dialer_(std::move(dialer)), pool_(std::make_shared<Pool>()) {
  pool_->timeout = timeout;
}

HttpClient::~HttpClient() = default;

void HttpClient::setTimeout(Duration timeout) {
  std::lock_guard lock(pool_->mu);
  pool_->timeout = timeout;
}

Duration HttpClient::timeout() const {
  std::lock_guard lock(pool_->mu);
  return pool_->timeout;
}

void HttpClient::closeIdleConnections() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(pool_->mu);
  closing.swap(pool_->idle);
}

size_t HttpClient::idleConnections() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

namespace {

constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 8192;

bool isValidHeaderField(std::string_view name, std::string_view value) {
  const auto control = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  };
  const auto tab = [](char c) { return c == '\t'; };
  if (name.empty() || name.size() > kMaxHeaderName || value.size() > kMaxHeaderValue) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c == ':' || c == ' ' || c < 0x21 || c == 0x7f; }))
    return false;
  return std::none_of(value.begin(), value.end(), [&](char c) { return control(c) && !tab(c); });
}

// A header name for an error text, without control characters.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 64)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  return out;
}

// "http://host:port/path?q" -> "/path?q".
std::string requestTarget(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(rest.substr(slash));
}

}  // namespace

common::Result<std::unique_ptr<Response>> HttpClient::send(const common::ContextPtr& ctx, Request request) {
  // Beast writes names and values as they are (a CR or LF would end the header early) and throws
  // on very long ones. The error names the field only: values may be secrets.
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isValidHeaderField(name, value)) return fail("invalid request header field \"" + printable(name) + "\"");
  }
  std::optional<Clock::time_point> deadline;
  if (Duration limit = timeout(); limit > Duration::zero()) deadline = Clock::now() + limit;
  deadline = earliest(deadline, ctx->deadline());

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(requestTarget(request.url));
  req.version(11);
  req.set(http::field::host, host_);
  for (const auto& [name, value] : request.headers.fields()) req.set(name, value);
  if (request.body) req.body() = std::move(*request.body);
  req.prepare_payload();

  // A pooled connection may have been closed by the daemon while idle; such a failure before
  // any answer arrived is retried once on a fresh connection. But the same failure follows a
  // request the daemon read and carried out before its answer was lost, so a request goes out
  // again only when repeating it is harmless, or when none of it was written.
  const bool repeatable = request.method == "GET" || !request.headers.get("Idempotency-Key").value_or("").empty();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? pool_->take() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>();
      TRY(dialer_(*conn, ctx, deadline));
    }
    size_t written = 0;
    auto wrote = runOperation(*conn, ctx, deadline, [&](auto handler) {
      http::async_write(conn->socket, req,
                        [&written, handler = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
                          written = n;
                          handler(ec, n);
                        });
    });
    auto response = std::unique_ptr<Response>(new Response());
    common::Result<size_t> header = wrote;
    if (wrote) {
      header = runOperation(*conn, ctx, deadline, [&](auto handler) {
        http::async_read_header(conn->socket, conn->buffer, response->parser_->parser, std::move(handler));
      });
    }
    if (!header) {
      const bool retry = reused && (repeatable || written == 0);
      if (retry && !ctx->done() && !(deadline && Clock::now() >= *deadline)) continue;
      return fail(header.error());
    }
    auto& msg = response->parser_->parser.get();
    response->status_ = static_cast<int>(msg.result_int());
    for (const auto& field : msg) response->headers_.add(std::string(field.name_string()), std::string(field.value()));
    response->conn_ = std::move(conn);
    response->pool_ = pool_;
    response->ctx_ = ctx;
    response->deadline_ = deadline;
    return response;
  }
}

namespace {

common::Status connectSocket(Connection& conn, const common::ContextPtr& ctx, std::optional<Clock::time_point> deadline,
                             int family, int protocol, const sockaddr* addr, socklen_t len) {
  boost::system::error_code ec;
  conn.socket.open(asio::generic::stream_protocol(family, protocol), ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "socket"));
  asio::generic::stream_protocol::endpoint endpoint(addr, len, protocol);
  auto connected = runOperation(conn, ctx, deadline, [&](auto handler) {
    conn.socket.async_connect(endpoint,
                              [handler = std::move(handler)](boost::system::error_code e) mutable { handler(e, 0); });
  });
  if (!connected) return fail(connected.error().wrap("dial"));
  return {};
}

}  // namespace

namespace {

// Refuses the connection when the other end belongs to an untrusted user; the same text for
// both transports, before anything is written.
common::Status checkPeer(const std::string& where, uid_t uid, TrustedPeers rule) {
  if (isTrustedPeer(uid, rule)) return {};
  return fail(where + ": peer runs as untrusted uid " + std::to_string(uid));
}

}  // namespace

Dialer unixDialer(std::string path, Duration connectLimit, TrustedPeers rule) {
  return [path = std::move(path), connectLimit, rule](Connection& conn, const common::ContextPtr& ctx,
                                                      std::optional<Clock::time_point> deadline) -> common::Status {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail("dial unix " + path + ": socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto limit = earliest(deadline, Clock::now() + connectLimit);
    TRY(connectSocket(conn, ctx, limit, AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)));
    // Only a daemon running as root or as this user may answer for it.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(conn.socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
      return fail(Error::fromErrno(errno, "dial unix " + path + ": peer credentials"));
    return checkPeer("dial unix " + path, peer.uid, rule);
  };
}

Dialer tcpDialer(std::string host, uint16_t port, Duration connectLimit, Duration keepAlive, TrustedPeers rule) {
  return [host = std::move(host), port, connectLimit, keepAlive, rule](
             Connection& conn, const common::ContextPtr& ctx,
             std::optional<Clock::time_point> deadline) -> common::Status {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("dial tcp " + host + ": bad address");
    auto limit = connectLimit > Duration::zero() ? earliest(deadline, Clock::now() + connectLimit) : deadline;
    TRY(connectSocket(conn, ctx, limit, AF_INET, IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    int fd = conn.socket.native_handle();
    // A port is no proof of who listens on it: after the daemon stopped, any local user may have
    // bound the port a stale descriptor names.
    const std::string where = "dial tcp " + host + ":" + std::to_string(port);
    auto owner = tcpPeerOwner(fd);
    if (!owner) return fail(owner.error().wrap(where));
    TRY(checkPeer(where, *owner, rule));
    int on = 1;
    int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {};
  };
}

}  // namespace nbr::transports
