#pragma once

// A small HTTP/1.1 client over Boost.Beast for the control connection: one dialer (Unix socket
// or loopback TCP), a pool of at most two idle keep-alive connections, a whole-request time limit
// that also bounds reading the body, cancellation through a Context, and no compression.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "transports/peer_owner.h"

namespace nbr::transports {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Header fields with case-insensitive names; `set` replaces a field of the same name.
class Headers {
 public:
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // "http://host[:port]/path?query"; only the path and query are sent
  Headers headers;
  std::optional<std::string> body;
};

struct Connection;
struct Pool;

class Response {
 public:
  ~Response();
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }

  // Reads the next bytes of the body into `buf`; 0 at its end.
  common::Result<size_t> read(char* buf, size_t max);
  // Reads the body up to `limit` bytes; the rest stays unread. On a read error the bytes read so
  // far are kept in `partial`, when given.
  common::Result<std::string> readUpTo(size_t limit, std::string* partial = nullptr);

  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

 private:
  friend class HttpClient;
  struct Parser;
  Response();

  int status_ = 0;
  Headers headers_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<Pool> pool_;
  common::ContextPtr ctx_;
  std::optional<Clock::time_point> deadline_;
  bool broken_ = false;
};

// Opens the socket of a fresh connection; the deadline bounds the connect.
using Dialer = std::function<common::Status(Connection& conn, const common::ContextPtr& ctx,
                                            std::optional<Clock::time_point> deadline)>;

class HttpClient {
 public:
  // `timeout` is the whole-request time limit; zero or less means none.
  HttpClient(std::string host, Duration timeout, Dialer dialer);
  ~HttpClient();

  common::Result<std::unique_ptr<Response>> send(const common::ContextPtr& ctx, Request request);

  void setTimeout(Duration timeout);
  Duration timeout() const;
  void closeIdleConnections();
  size_t idleConnections() const;

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  std::string host_;
  Dialer dialer_;
  std::shared_ptr<Pool> pool_;
};

// Dialers. Both refuse a peer whose socket belongs to a user that `rule` does not trust.
Dialer unixDialer(std::string path, Duration connectLimit, TrustedPeers rule = TrustedPeers::RootOrUser);
Dialer tcpDialer(std::string host, uint16_t port, Duration connectLimit, Duration keepAlive,
                 TrustedPeers rule = TrustedPeers::RootOrUser);

}  // namespace nbr::transports
