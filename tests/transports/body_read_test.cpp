// Reading a body hands over as much of what has arrived as the caller has room for, rather than
// whatever small piece the connection's buffer happened to hold (streams would then cost one
// system call per few hundred bytes).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "transports/transports.h"

namespace nbr::transports {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodySize = 1 << 20;

// Answers one request on `path` with a body of kBodySize bytes, written as fast as it drains.
std::thread serveLargeBody(const std::string& path, int& listener) {
  listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  return std::thread([fd = listener] {
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    if (read(conn, buf, sizeof buf) > 0) {
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBodySize) +
          "\r\n\r\n" + std::string(kBodySize, 'x');
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = write(conn, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(conn);
  });
}

TEST(BodyReadTest, AReadTakesWhatHasArrivedUpToTheCallersSize) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "body.sock";
  int listener = -1;
  std::thread server = serveLargeBody(path, listener);

  auto t = IPC("unix", path, 5s);
  ASSERT_TRUE(t) << t.error().text();
  Request request;
  request.url = t->baseURL + "/v1/logs/stream";
  auto response = t->client->send(common::Context::background(), std::move(request));
  ASSERT_TRUE(response) << response.error().text();
  // Let the socket fill up: well over one read's worth is waiting from here on.
  std::this_thread::sleep_for(200ms);

  std::vector<char> buf(64 * 1024);
  std::vector<size_t> sizes;
  size_t total = 0;
  for (;;) {
    auto n = (*response)->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    total += *n;
    sizes.push_back(*n);
  }
  server.join();
  close(listener);

  EXPECT_EQ(total, kBodySize);
  // The first read may only hand over what came in with the header; the next ones find the
  // socket full and must take a whole buffer's worth each.
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.begin() + 3), buf.size());
}

}  // namespace
}  // namespace nbr::transports
