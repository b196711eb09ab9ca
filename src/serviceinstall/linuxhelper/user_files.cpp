#include "serviceinstall/linuxhelper/user_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/unique_fd.h"
#include "credentials/loader.h"

namespace nbr::linuxhelper {

using common::Error;
using common::fail;
using common::Result;
using common::UniqueFd;

namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Error openError(int err, const std::string& what) {
  // ELOOP: a link where O_NOFOLLOW or RESOLVE_NO_SYMLINKS met one; EXDEV: the walk left the home.
  if (err == ELOOP || err == EXDEV) return Error::make("控制凭据路径包含符号链接");
  return Error::fromErrno(err, "open " + what);
}

std::vector<std::string> segments(std::string_view relative) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    out.emplace_back(relative.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// -1 with errno ENOSYS where the kernel (or a seccomp filter) has no openat2.
int openBeneath(int dir, const std::string& relative) {
  open_how how{};
  how.flags = static_cast<uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

Result<UniqueFd> openPerComponent(int home, const std::vector<std::string>& parts, const std::string& what) {
  UniqueFd dir;
  int at = home;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link opened as a folder without following it is "not a folder".
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return fail(openError(err, what));
    }
    dir = std::move(next);
    at = dir.get();
  }
  UniqueFd file(openat(at, parts.back().c_str(), kFileFlags));
  if (!file) return fail(openError(errno, what));
  return file;
}

}  // namespace

Result<std::string> ReadUserFile(const std::string& home, std::string_view relative, uid_t owner, size_t limit,
                                 BeneathWalk walk) {
  std::vector<std::string> parts = segments(relative);
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return fail("控制凭据路径无效");
  }
  const std::string what = home + "/" + std::string(relative);
  // The home folder itself comes from the passwd file, which only root writes.
  UniqueFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd) return fail(Error::fromErrno(errno, "open " + home));

  UniqueFd file;
  if (walk == BeneathWalk::Auto) {
    file.reset(openBeneath(homeFd.get(), std::string(relative)));
    if (!file && errno != ENOSYS && errno != EPERM) return fail(openError(errno, what));
  }
  if (!file) file = TRY(openPerComponent(homeFd.get(), parts, what));

  struct stat st {};
  if (fstat(file.get(), &st) != 0) return fail(Error::fromErrno(errno, "fstat " + what));
  if (!S_ISREG(st.st_mode)) return fail("控制凭据不是普通文件");
  if (st.st_uid != owner) return fail("控制凭据不属于目标用户");
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) return fail("控制凭据文件过大");
  // A regular file reads the same either way; this only keeps later reads ordinary.
  if (int flags = fcntl(file.get(), F_GETFL); flags >= 0) (void)fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string data(limit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + what));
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
  const uid_t previousUid = static_cast<uid_t>(setfsuid(uid));
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) {
    setfsuid(previousUid);
    setfsgid(previousGid);
    return fail("无法切换到目标用户的文件系统身份");
  }
  return UserFsIdentity(previousUid, previousGid);
}

UserFsIdentity::UserFsIdentity(UserFsIdentity&& other) noexcept
    : previousUid_(other.previousUid_),
      previousGid_(other.previousGid_),
      active_(std::exchange(other.active_, false)) {}

UserFsIdentity::~UserFsIdentity() {
  if (!active_) return;
  setfsuid(previousUid_);
  setfsgid(previousGid_);
}

readiness::StatusFunc StatusAsUser(readiness::StatusFunc query, uid_t uid, gid_t gid, std::string home) {
  return [query = std::move(query), uid, gid, home = std::move(home)](const common::ContextPtr& ctx,
                                                                      const std::string& policy) {
    readiness::StatusView refused;
    auto identity = UserFsIdentity::assume(uid, gid);
    if (!identity) {
      refused.message = identity.error().text();
      return refused;
    }
    // A missing token is the query's to report: the daemon may not have written it yet.
    auto token = ReadUserFile(home, UserTokenPath, uid, static_cast<size_t>(credentials::kTokenLimit));
    if (!token && !common::isNotExist(token.error())) {
      refused.message = token.error().text();
      return refused;
    }
    return query(ctx, policy);
  };
}

}  // namespace nbr::linuxhelper
