#include "transports/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"

namespace nbr::transports {

using common::Error;
using common::fail;

bool isTrustedPeer(uid_t uid, TrustedPeers rule) {
  if (uid == 0) return true;
  return rule == TrustedPeers::RootOrUser && uid == getuid();
}

namespace {

struct Ends {
  sockaddr_in local{};
  sockaddr_in peer{};
};

// TCP states as the kernel numbers them.
constexpr uint8_t kSynRecv = 3;
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kNewSynRecv = 12;

// The daemon's socket is the one whose own end is our peer and whose other end is us.
// `settling` tells a connection the server side has not finished accepting from other failures.
common::Result<uid_t> ownerFromNetlink(const Ends& ends, bool& settling) {
  settling = false;
  common::UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return fail(Error::fromErrno(errno, "sock_diag socket"));
  timeval limit{1, 0};
  setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = ends.peer.sin_port;
  request.body.id.idiag_dport = ends.local.sin_port;
  request.body.id.idiag_src[0] = ends.peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(Error::fromErrno(errno, "sock_diag request"));

  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(nl.get(), buf, sizeof buf, 0);
  if (n < 0) return fail(Error::fromErrno(errno, "sock_diag answer"));
  const size_t total = static_cast<size_t>(n);
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
    auto* msg = reinterpret_cast<nlmsghdr*>(buf + offset);
    if (msg->nlmsg_len < sizeof(nlmsghdr) || msg->nlmsg_len > total - offset) break;
    offset += NLMSG_ALIGN(msg->nlmsg_len);
    if (msg->nlmsg_type == NLMSG_ERROR) {
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(msg));
      return fail(Error::fromErrno(-err->error, "sock_diag"));
    }
    if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(msg));
    if (diag->id.idiag_sport != ends.peer.sin_port || diag->id.idiag_dport != ends.local.sin_port ||
        diag->id.idiag_src[0] != ends.peer.sin_addr.s_addr || diag->id.idiag_dst[0] != ends.local.sin_addr.s_addr)
      continue;
    // The kernel reports uid 0 for a connection it has not yet turned into a full socket (and for
    // one in TIME_WAIT): that says nothing about who listens.
    if (diag->idiag_state == kSynRecv || diag->idiag_state == kNewSynRecv || diag->idiag_state == kTimeWait) {
      settling = true;
      return fail("sock_diag: the server side of the connection is not established");
    }
    return static_cast<uid_t>(diag->idiag_uid);
  }
  return fail("sock_diag: no socket for this connection");
}

// "0100007F:1F90" as /proc/net/tcp writes an IPv4 end; tcp6 writes a mapped IPv4 address as
// "0000000000000000FFFF00000100007F".
std::string procEnd(const sockaddr_in& end, bool v6) {
  char text[64];
  const uint32_t addr = end.sin_addr.s_addr;  // printed as the raw 32-bit value
  if (v6) {
    std::snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", addr, ntohs(end.sin_port));
  } else {
    std::snprintf(text, sizeof text, "%08X:%04X", addr, ntohs(end.sin_port));
  }
  return text;
}

common::Result<uid_t> ownerFromProc(const char* path, const Ends& ends, bool v6) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return fail(Error::fromErrno(errno, path));
  const std::string local = procEnd(ends.peer, v6);
  const std::string remote = procEnd(ends.local, v6);
  char line[512];
  std::optional<uid_t> found;
  while (!found && std::fgets(line, sizeof line, file)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    char localText[64], remoteText[64];
    unsigned state = 0;
    unsigned long uid = 0;
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu", localText, remoteText, &state, &uid) != 4) continue;
    // A connection in TIME_WAIT is listed with uid 0; a half-open one with its listener's uid.
    if (local == localText && remote == remoteText && state != kTimeWait) found = static_cast<uid_t>(uid);
  }
  std::fclose(file);
  if (!found) return fail(std::string(path) + ": no socket for this connection");
  return *found;
}

}  // namespace

common::Result<uid_t> tcpPeerOwner(int fd) {
  Ends ends;
  socklen_t len = sizeof ends.local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &len) != 0 || ends.local.sin_family != AF_INET)
    return fail(Error::fromErrno(errno, "local address"));
  len = sizeof ends.peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &len) != 0 || ends.peer.sin_family != AF_INET)
    return fail(Error::fromErrno(errno, "peer address"));
  bool settling = false;
  auto owner = ownerFromNetlink(ends, settling);
  // On loopback the server side completes within moments of our connect.
  for (int retry = 0; !owner && settling && retry < 20; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    owner = ownerFromNetlink(ends, settling);
  }
  if (owner) return owner;
  if (auto v4 = ownerFromProc("/proc/net/tcp", ends, false)) return v4;
  if (auto v6 = ownerFromProc("/proc/net/tcp6", ends, true)) return v6;
  return fail(owner.error().wrap("owner of the peer socket"));
}

}  // namespace nbr::transports
