#pragma once

// Reading a user's files as root: only with that user's own rights. Links the user made are then
// followed as far as the user could go, so a linked configuration folder works and nothing the
// user could not read is read.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "serviceinstall/readiness/readiness.h"

namespace nbr::linuxhelper {

// The control token below the user's configuration folder.
inline constexpr std::string_view UserTokenName = "Nimbarra/control.token";

// Reads the file at `path` with this thread's rights (take the user's with `UserFsIdentity`
// first); links in the folders on the way are followed, the file itself must not be one. It must
// be a regular file owned by `owner` and at most `limit` bytes. The file a link: "控制凭据路径包含符号链接";
// not a regular file (a FIFO does not block): "控制凭据不是普通文件"; another owner:
// "控制凭据不属于目标用户"; too large: "控制凭据文件过大"; a missing file is an error that
// `isNotExist` sees.
common::Result<std::string> ReadUserFile(const std::string& path, uid_t owner, size_t limit);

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

// The status query of the readiness probe with the user's rights: under the user's file-system
// identity the token at `tokenPath` is first read through `ReadUserFile` (its owner checked), then
// the query reads the descriptor and the token again by path.
readiness::StatusFunc StatusAsUser(readiness::StatusFunc query, uid_t uid, gid_t gid, std::string tokenPath);

}  // namespace nbr::linuxhelper
