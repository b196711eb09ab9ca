/*
 * A small HTTP/1.1 client for the tests, written directly on sockets so that they control the
 * exact bytes sent and can see how a connection ends. open() connects, and exchange() sends a
 * finished request text and takes one response apart. Bytes read past the end of that response
 * stay in pending_ and begin the next one on the same connection. Reading goes through readSome(),
 * which keeps to the caller's deadline.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nbr::simdaemon::test {

using Clock = std::chrono::steady_clock;

// The prefix selects the transport: "unix:" is followed by a path, "tcp:" by an IPv4 address and
// port. On failure errno holds the reason, and it is saved across close(), which could overwrite
// it.
std::optional<RawConnection> RawConnection::open(const std::string& where) {
  if (where.starts_with("unix:")) {
    std::string path = where.substr(5);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path is always
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return std::nullopt;
    }
    return RawConnection(fd);
  }
  if (where.starts_with("tcp:")) {
    std::string address = where.substr(4);
    size_t colon = address.rfind(':');
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return std::nullopt;
    }
    return RawConnection(fd);
  }
  errno = EINVAL;
  return std::nullopt;
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // The moved-from object gives up the descriptor; otherwise both destructors would close it.
  other.fd_ = -1;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Reads more bytes into `into`; 0 on EOF, -1 on timeout or error.
ssize_t readSome(int fd, std::string& into, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll() wait forever, so a deadline that has passed is caught
  // here.
  if (left <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n < 0 ? -1 : n;
}

}  // namespace

std::optional<RawResponse> RawConnection::exchange(const std::string& request, std::chrono::milliseconds timeout) {
  size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test program.
    ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  // The clock starts after sending, and head and body share the one limit.
  auto deadline = Clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (readSome(fd_, pending_, deadline) <= 0) return std::nullopt;
  }
  RawResponse r;
  std::string head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  r.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so callers look them up in lower case. If a name is
    // repeated, the last value stays.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = end + 2;
  }
  // Without a Content-Length the body is taken as empty, and bytes already read stay in pending_.
  r.announcedLength = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (pending_.size() < r.announcedLength) {
    if (readSome(fd_, pending_, deadline) <= 0) {
      // Set on a timeout as well as on a close; the part of the body that did arrive is still
      // returned.
      r.closedEarly = true;
      break;
    }
  }
  size_t take = std::min(pending_.size(), r.announcedLength);
  r.body = pending_.substr(0, take);
  pending_.erase(0, take);
  return r;
}

bool RawConnection::peerClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Data that arrives while waiting is dropped and never reaches pending_.
  std::string ignored;
  for (;;) {
    ssize_t n = readSome(fd_, ignored, deadline);
    if (n == 0) return true;
    if (n < 0) return Clock::now() < deadline;  // an error (reset) also means closed
  }
}

std::string getRequest(const std::string& target, const std::string& token, bool keepAlive) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: nbr\r\nAccept: application/json\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  // HTTP/1.1 connections stay open by default, so only closing has to be asked for.
  if (!keepAlive) r += "Connection: close\r\n";
  return r + "\r\n";
}

}  // namespace nbr::simdaemon::test
