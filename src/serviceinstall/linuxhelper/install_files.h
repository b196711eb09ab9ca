#pragma once

// File primitives of the install transaction: atomic copy and write, reading a target that may
// exist, and the regular-or-missing check.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace nbr::linuxhelper {

common::Status AtomicCopy(const std::string& source, const std::string& target, mode_t mode);
// Copies a file that `VerifyBundle` checked. The source must still be that regular file (device,
// inode and size; a FIFO or device swapped in fails at once instead of blocking), and the bytes
// copied must hash to the checked digest before the copy replaces `target`; otherwise
// "服务资源 <name> 完整性校验失败" and the target is left as it was.
common::Status CopyVerified(const std::string& source, const resourcebundle::VerifiedFile& checked,
                            const std::string& target, mode_t mode);
common::Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode);

struct ExistingFile {
  bool exists = false;
  std::string content;
  mode_t mode = 0;
};
// Missing: not existing. A link or anything but a regular file: "现有 systemd unit 不是普通文件".
common::Result<ExistingFile> ReadExisting(const std::string& path);

// Missing: false; a regular file: true; anything else: "拒绝处理非普通文件: <path>".
common::Result<bool> RegularOrMissing(const std::string& path);

// Removes the folder only when it is empty; every failure is ignored.
void RemoveIfEmpty(const std::string& dir);

// Removes the temporary files that an installer killed before its rename left in `dir` (the
// folder itself is not followed when it is a link); every failure is ignored.
void RemoveStaleTemporaries(const std::string& dir);

}  // namespace nbr::linuxhelper
