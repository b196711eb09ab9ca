// After the daemon stopped, another local user may take over the Unix socket path or the loopback
// port its descriptor still names. The client treats both alike: no request goes there, and the
// candidate fails with the same view.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using nbr::testing::SimDaemonTest;

// A child process running as `uid` that listens on `addr`, accepts one connection and reports
// through a pipe how many bytes arrived on it.
struct Squatter {
  pid_t pid = -1;
  int report = -1;

  static Squatter start(uid_t uid, const sockaddr* addr, socklen_t len, const char* unixPath) {
    int ready[2], data[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(data), 0);
    Squatter s;
    s.pid = fork();
    if (s.pid == 0) {
      // Only system calls from here on: the parent has threads.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
      if (unixPath) unlink(unixPath);
      int fd = socket(addr->sa_family, SOCK_STREAM, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      char ok = bind(fd, addr, len) == 0 && listen(fd, 4) == 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1 || !ok) _exit(4);
      long total = 0;
      int conn = accept(fd, nullptr, nullptr);
      pollfd p{conn, POLLIN, 0};
      char buf[4096];
      while (conn >= 0 && poll(&p, 1, 1000) > 0) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        total += n;
      }
      if (write(data[1], &total, sizeof total) != sizeof total) _exit(5);
      _exit(0);
    }
    close(ready[1]);
    close(data[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    close(ready[0]);
    s.report = data[0];
    return s;
  }

  long bytesReceived() {
    long total = -1;
    EXPECT_EQ(read(report, &total, sizeof total), static_cast<ssize_t>(sizeof total));
    close(report);
    waitpid(pid, nullptr, 0);
    return total;
  }
};

class ForeignListenerTest : public SimDaemonTest {};

TEST_F(ForeignListenerTest, TakenOverPortFailsLikeATakenOverSocket) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const uid_t nobody = 65534;

  // The descriptor's TCP port, freed and bound by another user.
  const std::string tcp = daemon_->tcpAddress();
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(tcp.substr(tcp.rfind(':') + 1))));
  daemon_->setListenerDown("tcp", true);
  Squatter portSquatter = Squatter::start(nobody, reinterpret_cast<sockaddr*>(&in), sizeof in, nullptr);
  daemon_->clearJournal();
  backendclient::ConnectionView overTcp = status("tcp");
  EXPECT_EQ(portSquatter.bytesReceived(), 0);

  // The same for the socket path.
  chmod(dir_.path().c_str(), 0777);
  chmod(options_.runtimeDir.c_str(), 0777);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, options_.ipcPath.c_str(), options_.ipcPath.size());
  daemon_->setListenerDown("unix", true);
  Squatter pathSquatter =
      Squatter::start(nobody, reinterpret_cast<sockaddr*>(&un), sizeof un, options_.ipcPath.c_str());
  backendclient::ConnectionView overUnix = status("ipc");
  EXPECT_EQ(pathSquatter.bytesReceived(), 0);

  EXPECT_TRUE(daemon_->journal().empty());
  EXPECT_EQ(overTcp.Connection, "offline");
  EXPECT_EQ(overTcp.ServiceState, "installed_offline");
  EXPECT_EQ(overTcp.ErrorCode, overUnix.ErrorCode);
  EXPECT_EQ(overTcp.Message, overUnix.Message);
  EXPECT_EQ(overTcp.ServiceState, overUnix.ServiceState);
  EXPECT_EQ(overTcp.Connection, overUnix.Connection);

  // The daemon's own listener on the same port is trusted again.
  daemon_->setListenerDown("tcp", false);
  EXPECT_EQ(status("tcp").Connection, "online");
}

}  // namespace
}  // namespace nbr::backendclient
