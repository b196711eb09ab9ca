/*
 * Opens an HTTP connection, sends one GET and hands out the chunked answer line by line. Bytes
 * pass through two buffers: raw_ holds them as they came from the socket, and body_ holds what is
 * left once the chunk framing is removed. The head must be read first, since chunk decoding starts
 * at the first byte after it; open does both steps before it returns a stream. After that,
 * nextLine alternates between decoding, searching for a newline and waiting for more bytes until
 * its deadline.
 */
#include "raw_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "raw_http.h"

namespace nbr::simdaemon::test {

using Clock = std::chrono::steady_clock;

std::string makeRequest(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body, const std::map<std::string, std::string>& headers) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: nbr\r\nAccept: application/json\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  // A POST, PUT or PATCH without a body still announces "Content-Length: 0"; a GET without one
  // sends no length at all.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::optional<RawStream> RawStream::open(const std::string& where, const std::string& target,
                                         const std::string& token) {
  // Borrow the connect logic of RawConnection by reopening the descriptor it owns.
  auto conn = RawConnection::open(where);
  if (!conn) return std::nullopt;
  int fd = dup(conn->fd());
  // From here the stream owns the duplicate, so the early returns below close it, and the socket
  // outlives conn.
  RawStream s(fd);
  std::string request = makeRequest("GET", target, token);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  if (!s.readHead(std::chrono::milliseconds(5000))) return std::nullopt;
  return s;
}

RawStream::RawStream(RawStream&& other) noexcept
    : fd_(other.fd_),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      raw_(std::move(other.raw_)),
      body_(std::move(other.body_)),
      bodyPos_(other.bodyPos_),
      ended_(other.ended_) {
  // The moved-from object must give up the descriptor, or its destructor would close the one now
  // in use here.
  other.fd_ = -1;
}

RawStream::~RawStream() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// 1: bytes appended, 0: EOF, -1: error, -2: nothing arrived in time.
int readMore(int fd, std::string& into, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without limit. Zero still picks up bytes that have
  // already arrived.
  if (left < 0) left = 0;
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(left));
  if (ready == 0) return -2;
  if (ready < 0) return -1;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  return n > 0 ? 1 : n == 0 ? 0 : -1;
}

}  // namespace

bool RawStream::readHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
    if (readMore(fd_, raw_, deadline) <= 0) return false;
  std::string head = raw_.substr(0, end);
  // Whatever followed the blank line stays in raw_, because it is already the start of the chunked
  // body.
  raw_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the status code starts at index 9.
  status_ = std::stoi(head.substr(9, 3));
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    pos += 2;
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers_[name] = value;
    }
    pos = next;
  }
  return true;
}

void RawStream::decode() {
  while (!ended_) {
    size_t lineEnd = raw_.find("\r\n");
    if (lineEnd == std::string::npos) return;
    size_t size = std::stoul(raw_.substr(0, lineEnd), nullptr, 16);
    if (size == 0) {
      ended_ = true;
      return;
    }
    // Only whole chunks are taken. For "5\r\nabcd\n\r\n" lineEnd is 1 and size is 5, so 1 + 2 + 5
    // + 2 = 10 bytes must be there; otherwise raw_ stays untouched until more arrives.
    if (raw_.size() < lineEnd + 2 + size + 2) return;
    std::string_view data(raw_.data() + lineEnd + 2, size);
    if (data.find('\n') + 1 < data.size()) ++severalLines_;
    // The view points into raw_, so it has to be copied before the erase below.
    body_.append(data);
    raw_.erase(0, lineEnd + 2 + size + 2);
  }
}

RawStream::Result RawStream::nextLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    decode();
    if (size_t nl = body_.find('\n', bodyPos_); nl != std::string::npos) {
      line.assign(body_, bodyPos_, nl - bodyPos_);
      bodyPos_ = nl + 1;
      return Result::Line;
    }
    // No full line is left, so the lines already handed out are dropped in one go and a partial
    // line moves to the front to be completed.
    body_.erase(0, bodyPos_);
    bodyPos_ = 0;
    // Checked after the search, so lines that came with the final chunk are delivered before the
    // end is reported.
    if (ended_) return Result::CleanEnd;
    int got = readMore(fd_, raw_, deadline);
    if (got == 0) return Result::Cut;
    if (got == -2) return Result::Timeout;
    if (got < 0) return Result::Cut;
  }
}

}  // namespace nbr::simdaemon::test
