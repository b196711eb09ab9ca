/*
 * A small blocking client: the constructor connects once, and send() writes one request and waits
 * for its answer. Bytes that arrive beyond the first newline stay in a buffer, where the next
 * send() looks before it reads, so requests and answers have to stay paired.
 */
#pragma once

// Talks the admin socket's line protocol: one JSON line out, one JSON line back.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nbr::simdaemon::test {

class AdminLineClient {
 public:
  explicit AdminLineClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds into a zeroed struct, so the path always
    // ends in NUL; a longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
    // Limits each read() to five seconds. A timeout makes it return -1, and send() then gives
    // nullopt.
    timeval tv{5, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~AdminLineClient() {
    if (fd_ >= 0) close(fd_);
  }
  AdminLineClient(const AdminLineClient&) = delete;
  AdminLineClient& operator=(const AdminLineClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends `line` (a newline is added) and returns the answer line, or nullopt.
  std::optional<std::string> send(const std::string& line) {
    std::string out = line + "\n";
    // MSG_NOSIGNAL makes a closed peer an error return here; otherwise SIGPIPE would end the test
    // process.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return std::nullopt;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Gives JSON null when no answer came, and throws if the answer is not JSON. The ordered type
  // keeps keys as they were written, so tests can compare dumps as text.
  nlohmann::ordered_json call(const nlohmann::ordered_json& request) {
    auto answer = send(request.dump());
    if (!answer) return nullptr;
    return nlohmann::ordered_json::parse(*answer);
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace nbr::simdaemon::test
