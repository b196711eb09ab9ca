#pragma once

// One HTTP/1.1 connection to the control API: reads requests (keep-alive), records them in the
// journal, applies the matching fault and writes the answer. Runs on the daemon's I/O thread.

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>

#include "sim_core.h"
#include "stream_producer.h"

namespace nbr::simdaemon {

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Bounds on what a client may send.
  static constexpr size_t kHeaderLimit = 16 * 1024;
  static constexpr size_t kBodyLimit = 4 * 1024 * 1024;

  ControlSession(Socket socket, std::string transport, std::shared_ptr<SimCore> core);

  void start();
  // Closes the connection at once (daemon stopping or its listener going down).
  void close();
  const std::string& transport() const { return transport_; }

 private:
  void readRequest();
  void onRequest();
  void answer(uint64_t journalId, std::optional<Fault> fault);
  void send(uint64_t journalId, std::optional<Fault> fault, std::shared_ptr<Reply> reply);
  void hangUntilClosed();
  void writeCut(std::string head, std::string partialBody);
  // Streams: the head, then chunks from the producer until the peer or the daemon goes.
  void startStream(std::string contentType);
  void pump();
  void frameChunks();
  void watchPeer();

  Socket socket_;
  std::string transport_;
  std::shared_ptr<SimCore> core_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  char scratch_[512];
  std::shared_ptr<StreamProducer> stream_;
  std::string streamOut_;
};

}  // namespace nbr::simdaemon
