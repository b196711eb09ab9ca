/*
 * Reads a user's file as root under that user's file-system identity. UserFsIdentity switches the
 * thread's fsuid and fsgid and restores them when destroyed, while ReadUserFile checks and reads
 * one file through a single descriptor. StatusAsUser joins the two around a readiness query, so
 * the token check and the query both run under the same identity.
 */
#include "serviceinstall/linuxhelper/user_files.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "credentials/loader.h"

namespace nbr::linuxhelper {

using common::Error;
using common::fail;
using common::Result;
using common::UniqueFd;

Result<std::string> ReadUserFile(const std::string& path, uid_t owner, size_t limit) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    if (errno == ELOOP) return fail("控制凭据路径包含符号链接");
    return fail(Error::fromErrno(errno, "open " + path));
  }
  struct stat st {};
  // The checks go through the open descriptor, so they judge the very file that is read below even
  // if the path is replaced meanwhile.
  if (fstat(file.get(), &st) != 0) return fail(Error::fromErrno(errno, "fstat " + path));
  if (!S_ISREG(st.st_mode)) return fail("控制凭据不是普通文件");
  if (st.st_uid != owner) return fail("控制凭据不属于目标用户");
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) return fail("控制凭据文件过大");
  // A regular file reads the same either way; this only keeps later reads ordinary.
  if (int flags = fcntl(file.get(), F_GETFL); flags >= 0) (void)fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  // One spare byte reveals a file that grew after fstat: with a limit of 100 the buffer holds 101,
  // and reading 101 bytes means too large while 100 passes.
  std::string data(limit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return fail("控制凭据文件过大");
  data.resize(got);
  return data;
}

Result<UserFsIdentity> UserFsIdentity::assume(uid_t uid, gid_t gid) {
  // Both calls return the previous value and never fail visibly; an invalid id asks for the
  // current one, which tells whether the change took.
  const gid_t previousGid = static_cast<gid_t>(setfsgid(gid));
  // When the fsuid leaves 0, Linux also takes the file-system capabilities, such as
  // CAP_DAC_OVERRIDE, out of the thread's effective set, so root's bypass of permission checks
  // ends.
  const uid_t previousUid = static_cast<uid_t>(setfsuid(uid));
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) {
    // One of the two changes may have taken, so both are put back.
    setfsuid(previousUid);
    setfsgid(previousGid);
    return fail("无法切换到目标用户的文件系统身份");
  }
  return UserFsIdentity(previousUid, previousGid);
}

// The source becomes inactive, so the old identity is restored once, by the last holder.
UserFsIdentity::UserFsIdentity(UserFsIdentity&& other) noexcept
    : previousUid_(other.previousUid_),
      previousGid_(other.previousGid_),
      active_(std::exchange(other.active_, false)) {}

UserFsIdentity::~UserFsIdentity() {
  if (!active_) return;
  setfsuid(previousUid_);
  setfsgid(previousGid_);
}

readiness::StatusFunc StatusAsUser(readiness::StatusFunc query, uid_t uid, gid_t gid, std::string tokenPath) {
  return [query = std::move(query), uid, gid, tokenPath = std::move(tokenPath)](const common::ContextPtr& ctx,
                                                                                const std::string& policy) {
    readiness::StatusView refused;
    // Lives until the lambda returns, so it covers the query too. It belongs to this thread: file
    // work the query did on another thread would not have it.
    auto identity = UserFsIdentity::assume(uid, gid);
    if (!identity) {
      refused.message = identity.error().text();
      return refused;
    }
    // A missing token is the query's to report: the daemon may not have written it yet.
    auto token = ReadUserFile(tokenPath, uid, static_cast<size_t>(credentials::kTokenLimit));
    if (!token && !common::isNotExist(token.error())) {
      refused.message = token.error().text();
      return refused;
    }
    return query(ctx, policy);
  };
}

}  // namespace nbr::linuxhelper
