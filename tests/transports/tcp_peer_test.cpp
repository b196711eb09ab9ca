// The TCP dialer accepts only a listener owned by root or by this user: a stale descriptor names
// a loopback port that any local user may have bound since the daemon stopped, and the first
// request would hand that user the bearer token.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "transports/transports.h"

namespace nbr::transports {
namespace {

using namespace std::chrono_literals;

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// A listener on 127.0.0.1 in a child process running as `uid`. It accepts one connection and
// reports through `received` how many bytes arrived and whether they held "Bearer".
struct ForeignListener {
  pid_t pid = -1;
  int port = 0;
  int received = -1;  // read end in the parent

  static ForeignListener start(uid_t uid) {
    int portPipe[2], dataPipe[2];
    EXPECT_EQ(pipe(portPipe), 0);
    EXPECT_EQ(pipe(dataPipe), 0);
    ForeignListener l;
    l.pid = fork();
    if (l.pid == 0) {
      // Only system calls from here on: the parent has threads.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        _exit(4);
      int port = ntohs(addr.sin_port);
      if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(5);
      int conn = accept(fd, nullptr, nullptr);
      char buf[4096];
      long total = 0;
      bool bearer = false;
      pollfd p{conn, POLLIN, 0};
      // Whatever the client sends within a second (it sends at once, if at all).
      while (conn >= 0 && poll(&p, 1, 1000) > 0) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        total += n;
        for (ssize_t i = 0; i + 6 <= n; ++i) bearer = bearer || std::string_view(buf + i, 6) == "Bearer";
        if (send(conn, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
      }
      long report[2] = {total, bearer ? 1 : 0};
      if (write(dataPipe[1], report, sizeof report) != sizeof report) _exit(6);
      _exit(0);
    }
    close(portPipe[1]);
    close(dataPipe[1]);
    EXPECT_EQ(read(portPipe[0], &l.port, sizeof l.port), static_cast<ssize_t>(sizeof l.port));
    close(portPipe[0]);
    l.received = dataPipe[0];
    return l;
  }

  // {bytes received, whether "Bearer" was among them}
  std::pair<long, bool> finish() {
    long report[2] = {-1, 0};
    EXPECT_EQ(read(received, report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(received);
    waitpid(pid, nullptr, 0);
    return {report[0], report[1] != 0};
  }
};

common::Result<int> getWithToken(int port) {
  auto t = TCP("127.0.0.1:" + std::to_string(port), 2s);
  if (!t) return common::fail(t.error());
  Request request;
  request.url = t->baseURL + "/v1/health";
  request.headers.set("Authorization", "Bearer secret-token");
  auto response = TRY(t->client->send(common::Context::background(), std::move(request)));
  return response->status();
}

TEST(TcpPeerTest, ListenerOfAnotherUserGetsNothingAndOwnListenerIsAccepted) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";

  ForeignListener foreign = ForeignListener::start(65534);
  auto refused = getWithToken(foreign.port);
  auto [bytes, bearer] = foreign.finish();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("peer runs as untrusted uid 65534"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(bytes, 0);
  EXPECT_FALSE(bearer);

  ForeignListener own = ForeignListener::start(getuid());
  auto accepted = getWithToken(own.port);
  auto [ownBytes, ownBearer] = own.finish();
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(*accepted, 200);
  EXPECT_GT(ownBytes, 0);
  EXPECT_TRUE(ownBearer);
}

TEST(TcpPeerTest, OwnerOfTheServerEndIsLookedUpForThisConnection) {
  // Two listeners of different owners: each connection gets the owner of its own server end.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  ForeignListener foreign = ForeignListener::start(65534);
  ForeignListener own = ForeignListener::start(0);
  for (auto [port, want] : {std::pair{foreign.port, 65534u}, std::pair{own.port, 0u}}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto owner = tcpPeerOwner(fd);
    close(fd);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, want);
  }
  foreign.finish();
  own.finish();
}

TEST(TcpPeerTest, TrustRules) {
  // The installer runs as root and trusts root only; everyone else trusts root and themselves.
  const uid_t me = getuid();
  struct Case {
    uid_t peer;
    TrustedPeers rule;
    bool trusted;
  };
  const Case cases[] = {
      {0, TrustedPeers::RootOrUser, true},       {0, TrustedPeers::RootOnly, true},
      {me, TrustedPeers::RootOrUser, true},      {me, TrustedPeers::RootOnly, me == 0},
      {me + 1, TrustedPeers::RootOrUser, false}, {me + 1, TrustedPeers::RootOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(isTrustedPeer(c.peer, c.rule), c.trusted);
  }
}

}  // namespace
}  // namespace nbr::transports
