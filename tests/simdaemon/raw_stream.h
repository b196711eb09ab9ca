#pragma once

// A raw reader of one chunked ndjson stream (and any one-shot request with a body), over plain
// POSIX sockets, so the daemon's streaming bytes are checked by code other than the daemon's.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace nbr::simdaemon::test {

// Any request: method, target, bearer token, JSON body (none when empty) and extra headers.
std::string makeRequest(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body = "", const std::map<std::string, std::string>& headers = {});

class RawStream {
 public:
  // Connects to "unix:/path" or "tcp:127.0.0.1:port" and sends a GET for `target`.
  static std::optional<RawStream> open(const std::string& where, const std::string& target, const std::string& token);
  RawStream(RawStream&& other) noexcept;
  RawStream& operator=(RawStream&&) = delete;
  ~RawStream();

  int status() const { return status_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }

  enum class Result { Line, Timeout, CleanEnd, Cut };
  // The next line of the body, without its "\n" (a "\r" stays); Timeout when none arrived in time,
  // CleanEnd after the final chunk, Cut when the connection ended without one.
  Result nextLine(std::string& line, std::chrono::milliseconds timeout);
  // How many chunks held more than one line so far.
  size_t chunksOfSeveralLines() const { return severalLines_; }

 private:
  explicit RawStream(int fd) : fd_(fd) {}
  bool readHead(std::chrono::milliseconds timeout);
  // Decodes whole chunks from `raw_` into `body_`; false at the final chunk.
  void decode();

  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string raw_;
  std::string body_;
  size_t bodyPos_ = 0;  // lines before it were handed out
  bool ended_ = false;
  size_t severalLines_ = 0;
};

}  // namespace nbr::simdaemon::test
