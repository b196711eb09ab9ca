#pragma once

// A deliberately small HTTP/1.1 client over plain POSIX sockets, so the simulated daemon's bytes
// on the wire are checked by something other than the code that wrote them.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace nbr::simdaemon::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  size_t announcedLength = 0;
  bool closedEarly = false;  // the connection ended before the announced body was complete
};

class RawConnection {
 public:
  // "unix:/path" or "tcp:127.0.0.1:port"; returns an unconnected object and sets errno on failure.
  static std::optional<RawConnection> open(const std::string& where);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection();

  // Sends `request` verbatim and reads one answer; nullopt when nothing came within `timeout`
  // or the connection ended before a full header.
  std::optional<RawResponse> exchange(const std::string& request,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // True when the peer closed the connection (reads EOF within `timeout`).
  bool peerClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;
};

// A GET request with an optional bearer token.
std::string getRequest(const std::string& target, const std::string& token, bool keepAlive = true);

}  // namespace nbr::simdaemon::test
