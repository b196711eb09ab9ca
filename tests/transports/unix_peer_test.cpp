// The Unix-socket dialer accepts only a daemon that runs as root or as this user.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "temp_dir.h"
#include "transports/transports.h"

namespace nbr::transports {
namespace {

using namespace std::chrono_literals;

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Serves one canned answer on `path` from a child process running as `uid`; returns once the
// child listens (the socket file exists from bind on, before the child can take a connection).
pid_t serveOnceAs(uid_t uid, const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    // A child that failed closes the pipe without writing: the dial below then reports it.
    if (poll(&wait, 1, 60'000) == 1) (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    return pid;
  }
  // Only system calls from here on: the parent has threads.
  close(ready[0]);
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(4);
  (void)!write(ready[1], "r", 1);
  close(ready[1]);
  int conn = accept(fd, nullptr, nullptr);
  char buf[4096];
  if (conn >= 0 && read(conn, buf, sizeof buf) > 0) {
    ssize_t ignored = write(conn, kAnswer, sizeof kAnswer - 1);
    (void)ignored;
  }
  _exit(0);
}

common::Result<int> getOnce(const std::string& path) {
  auto t = IPC("unix", path, 30s);
  if (!t) return common::fail(t.error());
  Request request;
  request.url = t->baseURL + "/v1/health";
  auto response = TRY(t->client->send(common::Context::background(), std::move(request)));
  return response->status();
}

TEST(UnixPeerTest, DaemonOfAnotherUserIsRefusedAndOwnOrRootIsAccepted) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  nbr::testing::TempDir dir;
  chmod(dir.path().c_str(), 0777);

  std::string foreign = dir / "foreign.sock";
  pid_t child = serveOnceAs(65534, foreign);
  auto refused = getOnce(foreign);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("untrusted uid 65534"), std::string::npos) << refused.error().text();

  std::string own = dir / "own.sock";
  child = serveOnceAs(0, own);
  auto accepted = getOnce(own);
  // A request that never reached the child leaves it waiting for one.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(*accepted, 200);
}

TEST(UnixPeerTest, TransportConstructionRules) {
  EXPECT_EQ(IPC("pipe", "/x", 2s).error().text(), "Unix Socket 连接描述无效");
  EXPECT_EQ(IPC("unix", "", 2s).error().text(), "Unix Socket 连接描述无效");
  EXPECT_EQ(TCP("localhost:80", 2s).error().text(), "备用 TCP 地址不是 127.0.0.1");
  EXPECT_EQ(TCP("127.0.0.1:8080", 2s)->baseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(IPC("unix", "/run/x.sock", 2s)->baseURL, "http://nbr-control");
}

}  // namespace
}  // namespace nbr::transports
