/*
 * Opens a listening Unix socket at a given path, first clearing away a socket file left there by
 * an earlier listener.
 */
#include "socket_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nbr::simdaemon {

using common::Error;
using common::fail;

common::Status bindUnixListener(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path,
                                mode_t mode) {
  // lstat does not follow links, so a symbolic link at the path is refused even when it points to
  // a socket.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
    if (unlink(path.c_str()) != 0) return fail(Error::fromErrno(errno, "remove stale socket " + path));
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno(errno, "inspect " + path));
  }
  boost::system::error_code ec;
  boost::asio::local::stream_protocol::endpoint endpoint(path);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("open socket " + path + ": " + ec.message());
  if (acceptor.bind(endpoint, ec); ec) return fail("bind " + path + ": " + ec.message());
  if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec); ec)
    return fail("listen on " + path + ": " + ec.message());
  // bind creates the file with the process's umask applied; under 022 other users would lack the
  // write permission that connecting needs.
  if (chmod(path.c_str(), mode) != 0) return fail(Error::fromErrno(errno, "chmod " + path));
  return {};
}

}  // namespace nbr::simdaemon
