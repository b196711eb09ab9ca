#pragma once

// The admin socket: a Unix socket (mode 0600) that takes newline-delimited JSON requests and
// answers each with one line. Runs on the daemon's I/O thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "admin_protocol.h"
#include "common/error.h"

namespace nbr::simdaemon {

class AdminServer {
 public:
  // A longer request line is refused and its connection closed.
  static constexpr size_t kLineLimit = 1024 * 1024;

  using Handler = std::function<AdminAnswer(std::string_view line)>;

  // Binds `path` (replacing a stale socket there). `onStop` runs after the answer to a stop
  // request has been written.
  static common::Result<std::unique_ptr<AdminServer>> create(boost::asio::io_context& io, const std::string& path,
                                                             Handler handler, std::function<void()> onStop);
  // Starts accepting; call on any thread before the I/O thread runs, or on the I/O thread.
  void start();
  // Closes the listener and every connection; on the I/O thread (or after it stopped).
  void close();

 private:
  struct Connection;
  AdminServer(boost::asio::local::stream_protocol::acceptor acceptor, Handler handler, std::function<void()> onStop);
  void accept();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  Handler handler_;
  std::function<void()> onStop_;
  std::list<std::weak_ptr<Connection>> connections_;
};

}  // namespace nbr::simdaemon
