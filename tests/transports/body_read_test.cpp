// Reading a body hands over as much of what has arrived as the caller has room for, rather than
// whatever small piece the connection's buffer happened to hold (streams would then cost one
// system call per few hundred bytes).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "transports/transports.h"

namespace nbr::transports {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodySize = 1 << 20;

// The body as one piece of kBodySize bytes.
std::string plainAnswer() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBodySize) +
         "\r\n\r\n" + std::string(kBodySize, 'x');
}

// The same bytes as a stream that sends every 64-byte line as a chunk of its own.
std::string chunkPerLineAnswer() {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string line = std::string(63, 'x') + "\n";
  for (size_t sent = 0; sent < kBodySize; sent += line.size()) answer += "40\r\n" + line + "\r\n";
  return answer + "0\r\n\r\n";
}

// A socket listening at `path` for one connection.
int listenOn(const std::string& path) {
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  return listener;
}

// A log-stream request to the listener at `path`; the client stays beside its answer.
struct StreamAnswer {
  Transport transport;
  std::unique_ptr<Response> response;
};
common::Result<StreamAnswer> requestStream(const std::string& path, Duration timeout) {
  auto t = TRY(IPC("unix", path, timeout));
  Request request;
  request.url = t.baseURL + "/v1/logs/stream";
  auto response = TRY(t.client->send(common::Context::background(), std::move(request)));
  return StreamAnswer{std::move(t), std::move(response)};
}

// Answers one request on `path` with `answer`, written as fast as it drains.
std::thread serveLargeBody(const std::string& path, int& listener, std::string answer) {
  listener = listenOn(path);
  return std::thread([fd = listener, answer = std::move(answer)] {
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    if (read(conn, buf, sizeof buf) > 0) {
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = write(conn, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(conn);
  });
}

// A daemon may flush every line as a chunk of its own: a read still takes every chunk that has
// arrived, not one chunk (or one chunk's header) per call.
class BodyReadTest : public ::testing::TestWithParam<std::string (*)()> {};

TEST_P(BodyReadTest, AReadTakesWhatHasArrivedUpToTheCallersSize) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "body.sock";
  int listener = -1;
  std::thread server = serveLargeBody(path, listener, GetParam()());

  auto stream = requestStream(path, 5s);
  ASSERT_TRUE(stream) << stream.error().text();
  auto& response = stream->response;
  // Let the socket fill up: well over one read's worth is waiting from here on.
  std::this_thread::sleep_for(200ms);

  std::vector<char> buf(64 * 1024);
  std::vector<size_t> sizes;
  size_t total = 0;
  for (;;) {
    auto n = response->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    total += *n;
    sizes.push_back(*n);
  }
  server.join();
  close(listener);

  EXPECT_EQ(total, kBodySize);
  // The first read may only hand over what came in with the header; the next ones find the
  // socket full and must take a whole buffer's worth each (less the chunks' framing, which takes
  // its share of the connection's buffer).
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_GE(*std::max_element(sizes.begin(), sizes.begin() + 3), buf.size() * 9 / 10);
}

// A read hands over what has arrived at once, even with a chunk's end still to come: a quiet
// stream's one line must not wait for the next line, or for the buffer to fill.
TEST(BodyReadLatencyTest, AReadReturnsWhatArrivedWithoutWaitingForMore) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "quiet.sock";
  int listener = listenOn(path);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::promise<void> release;
  std::atomic<bool> closed{false};
  std::thread server([&, done = release.get_future()] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    if (read(conn, buf, sizeof buf) > 0) {
      // The head first, so the body's read starts with nothing buffered; then two lines in two
      // chunks, the second with the start of the next chunk's header after it.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
      const std::string chunks = "3\r\n{}\n\r\n5\r\n[1]\n\n\r\n";
      EXPECT_EQ(write(conn, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(write(conn, chunks.data(), chunks.size()), static_cast<ssize_t>(chunks.size()));
      done.wait_for(10s);
    }
    closed = true;
    close(conn);
  });

  auto stream = requestStream(path, 30s);  // longer than the sender waits
  ASSERT_TRUE(stream) << stream.error().text();
  auto& response = stream->response;
  std::string body;
  std::vector<char> buf(64 * 1024);
  while (body.size() < 8) {
    auto n = response->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_GT(*n, 0u);
    body.append(buf.data(), *n);
  }
  EXPECT_EQ(body, "{}\n[1]\n\n");
  EXPECT_FALSE(closed) << "the read waited for the sender to close";
  release.set_value();
  server.join();
  close(listener);
}

// A chunk header that is not one, arriving with a good chunk: the good line is handed over, then
// the read fails; it neither hangs nor reports a clean end.
TEST(BodyReadErrorTest, AMalformedChunkAfterAGoodOneFailsTheRead) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "bad.sock";
  int listener = -1;
  std::thread server =
      serveLargeBody(path, listener,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\n{}\n\r\nzz\r\n[1]\n\r\n");
  auto stream = requestStream(path, 5s);
  ASSERT_TRUE(stream) << stream.error().text();
  auto& response = stream->response;
  std::string body;
  std::vector<char> buf(64 * 1024);
  common::Result<size_t> n;
  for (int i = 0; i < 10; ++i) {
    n = response->read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    body.append(buf.data(), *n);
  }
  server.join();
  close(listener);
  EXPECT_EQ(body, "{}\n");
  EXPECT_FALSE(n) << "a malformed chunk read as " << (n && *n == 0 ? "a clean end" : "more body");
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyReadTest, ::testing::Values(&plainAnswer, &chunkPerLineAnswer));

}  // namespace
}  // namespace nbr::transports
