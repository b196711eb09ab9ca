/*
 * Accepts clients on a Unix socket and gives each a Connection that loops through read, respond
 * and write, so a client's requests are answered strictly in order. A Connection is kept alive by
 * the shared_ptr that its pending operation captures; the server's list holds weak pointers, used
 * by close() to reach whatever is still open. The handler and the stop callback run inside
 * completion handlers, on the thread that runs the io_context. Connections keep a plain reference
 * to the server, so it must outlive their pending operations.
 */
#include "admin_server.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "socket_file.h"

namespace nbr::simdaemon {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

struct AdminServer::Connection : std::enable_shared_from_this<Connection> {
  Connection(local::socket s, AdminServer& owner) : socket(std::move(s)), server(owner) {}

  void read() {
    // The limit caps the buffer: if no newline arrives within it, the read ends in an error and
    // the connection closes without an answer.
    asio::async_read_until(socket, asio::dynamic_buffer(input, kLineLimit), '\n',
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             if (ec) {
                               self->close();
                               return;
                             }
                             std::string line = self->input.substr(0, n - 1);
                             // n counts the newline too. input may already hold the start of later
                             // requests, so just n bytes go and the rest waits for the next read.
                             self->input.erase(0, n);
                             self->respond(line);
                           });
  }

  void respond(std::string_view line) {
    AdminAnswer answer = server.handler_(line);
    auto text =
        std::make_shared<std::string>(answer.answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    bool stop = answer.stopRequested;
    // asio::buffer only points at the characters, so the lambda holds text until the write is
    // over.
    asio::async_write(socket, asio::buffer(*text),
                      [self = shared_from_this(), text, stop](boost::system::error_code ec, size_t) {
                        // Tested before ec, so a stop takes effect even if the client hung up
                        // before its answer was written.
                        if (stop) {
                          self->server.onStop_();
                          return;
                        }
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->read();
                      });
  }

  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }

  local::socket socket;
  AdminServer& server;
  std::string input;
};

common::Result<std::unique_ptr<AdminServer>> AdminServer::create(asio::io_context& io, const std::string& path,
                                                                 Handler handler, std::function<void()> onStop) {
  local::acceptor acceptor(io);
  TRY(bindUnixListener(acceptor, path, 0600));
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(acceptor), std::move(handler), std::move(onStop)));
}

AdminServer::AdminServer(local::acceptor acceptor, Handler handler, std::function<void()> onStop)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), onStop_(std::move(onStop)) {}

void AdminServer::start() { accept(); }

void AdminServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
    // Closing the acceptor ends the loop here; after other errors it accepts again.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      auto conn = std::make_shared<Connection>(std::move(socket), *this);
      // Drops entries of finished connections, which would otherwise pile up until close().
      connections_.remove_if([](const auto& weak) { return weak.expired(); });
      connections_.push_back(conn);
      conn->read();
    }
    accept();
  });
}

void AdminServer::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& weak : connections_)
    if (auto conn = weak.lock()) conn->close();
  connections_.clear();
}

}  // namespace nbr::simdaemon
