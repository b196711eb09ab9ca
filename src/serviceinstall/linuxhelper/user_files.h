#pragma once

// Reading a user's files as root. Everything below a home folder belongs to its user, who can
// point any folder there at another user's files; root must not read through such a link what
// the user could not read.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "serviceinstall/readiness/readiness.h"

namespace nbr::linuxhelper {

// The control token below the home folder, as the daemon's unit names it.
inline constexpr std::string_view UserTokenPath = ".config/Nimbarra/control.token";

enum class BeneathWalk {
  Auto,          // openat2 where the kernel has it, else one folder at a time
  PerComponent,  // one folder at a time only
};

// Reads `relative` (no "." or ".." segments) below `home` without following any link below the
// home folder; the file must be a regular file owned by `owner` and at most `limit` bytes.
// A link anywhere below the home: "控制凭据路径包含符号链接"; not a regular file (a FIFO does
// not block): "控制凭据不是普通文件"; another owner: "控制凭据不属于目标用户"; too large:
// "控制凭据文件过大"; a missing file is an error that `isNotExist` sees.
common::Result<std::string> ReadUserFile(const std::string& home, std::string_view relative, uid_t owner, size_t limit,
                                         BeneathWalk walk = BeneathWalk::Auto);

// Gives this thread the user's file-system identity while it lives: files are then opened with
// the user's rights, not root's. Other threads keep theirs.
class UserFsIdentity {
 public:
  static common::Result<UserFsIdentity> assume(uid_t uid, gid_t gid);
  UserFsIdentity(UserFsIdentity&& other) noexcept;
  UserFsIdentity& operator=(UserFsIdentity&&) = delete;
  ~UserFsIdentity();

 private:
  UserFsIdentity(uid_t previousUid, gid_t previousGid) : previousUid_(previousUid), previousGid_(previousGid) {}
  uid_t previousUid_;
  gid_t previousGid_;
  bool active_ = true;
};

// The status query of the readiness probe with the user's rights: the token is first read
// through `ReadUserFile`, and the query (which reads the descriptor and the token again by path)
// runs under the user's file-system identity, so a link swapped in meanwhile still reads only
// what the user may read.
readiness::StatusFunc StatusAsUser(readiness::StatusFunc query, uid_t uid, gid_t gid, std::string home);

}  // namespace nbr::linuxhelper
