#pragma once

// Who may answer for the daemon. The bearer token goes only to a peer whose socket belongs to a
// trusted user: a stale descriptor can name a Unix socket path or a loopback port that another
// local user has taken over since the daemon stopped.

#include <sys/types.h>

#include "common/error.h"

namespace nbr::transports {

enum class TrustedPeers {
  RootOrUser,  // root or the user this program runs as
  RootOnly,    // the privileged installer
};

bool isTrustedPeer(uid_t uid, TrustedPeers rule);

// The owner of the other end of the connected IPv4 TCP socket `fd`, from the kernel's socket
// diagnostics (netlink), or from /proc/net/tcp and /proc/net/tcp6 when netlink fails. Only the
// socket with this connection's exact addresses and ports counts.
common::Result<uid_t> tcpPeerOwner(int fd);

}  // namespace nbr::transports
