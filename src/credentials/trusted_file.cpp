/*
 * Reads a size-limited file between two rounds of checks. The path is inspected, the opened
 * descriptor compared with that inspection, and after reading both are examined again. Device and
 * inode numbers tie the steps to one file, while size and modification time reveal changed
 * content. A mismatch fails the read without a retry.
 */
#include "credentials/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace nbr::credentials {
namespace {

using common::Error;
using common::fail;

// Inode numbers are unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameContentStamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Closes the descriptor on every exit path.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

common::Result<PrivatePath> inspectPrivatePath(const std::string& path) {
  if (path.empty()) return fail("控制凭据路径不能为空");
  PrivatePath out;
  out.cleanPath = common::cleanPath(path);
  if (out.cleanPath.front() != '/') return fail("控制凭据路径必须是绝对路径");
  // lstat describes a symbolic link itself, so a link as the last component fails the regular-file
  // test.
  if (lstat(out.cleanPath.c_str(), &out.file) != 0) return fail(Error::fromErrno(errno, "lstat " + out.cleanPath));
  if (!S_ISREG(out.file.st_mode)) return fail("控制凭据不是普通文件");
  if (out.file.st_ino == 0) return fail("控制凭据文件身份无法确认");
  std::string parent = common::parentDir(out.cleanPath);
  if (lstat(parent.c_str(), &out.parent) != 0) return fail(Error::fromErrno(errno, "lstat " + parent));
  if (!S_ISDIR(out.parent.st_mode)) return fail("控制凭据父目录不是可信目录");
  if (out.parent.st_ino == 0) return fail("控制凭据父目录身份无法确认");
  return out;
}

common::Result<int> openReadOnly(const std::string& path) {
  // O_NOFOLLOW refuses a link put in place since the inspection, and O_NONBLOCK keeps open from
  // waiting if the path has become a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  return fd;
}

common::Result<std::string> readPrivateFileWith(const std::string& path, long long limit, const OpenFile& open) {
  // This also protects the later cast to size_t, where a negative limit would become huge.
  if (limit <= 0) return fail("控制凭据读取上限无效");
  PrivatePath inspected = TRY(inspectPrivatePath(path));
  if (inspected.file.st_size < 0 || inspected.file.st_size > limit) return fail("控制凭据文件过大");

  // The guard closes whatever descriptor the callback returns, so the callback must hand over
  // ownership.
  FdGuard guard{TRY(open(inspected.cleanPath))};
  struct stat opened {};
  if (fstat(guard.fd, &opened) != 0) return fail(Error::fromErrno(errno, "fstat " + inspected.cleanPath));
  if (!sameFile(opened, inspected.file)) return fail("控制凭据文件在校验后被替换");
  if (!sameContentStamp(opened, inspected.file)) return fail("控制凭据文件在校验后发生变化");
  if (opened.st_size < 0 || opened.st_size > limit) return fail("控制凭据文件过大");

  std::string data;
  // The extra byte tells a full file from one that is too long: with a limit of 4096, 4096 bytes
  // pass and a 4097th is refused.
  const size_t cap = static_cast<size_t>(limit) + 1;
  data.resize(cap);
  size_t got = 0;
  while (got < cap) {
    ssize_t n = read(guard.fd, data.data() + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + inspected.cleanPath));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (got > static_cast<size_t>(limit)) return fail("控制凭据文件过大");

  struct stat after {};
  if (fstat(guard.fd, &after) != 0) return fail(Error::fromErrno(errno, "fstat " + inspected.cleanPath));
  auto again = inspectPrivatePath(inspected.cleanPath);
  // again must be tested before it is dereferenced. Comparing the parent as well catches a folder
  // replaced during the read.
  if (!sameFile(after, opened) || !again || !sameFile(again->file, opened) || !sameFile(again->parent, inspected.parent))
    return fail("控制凭据路径在读取期间发生变化");
  // The byte count must also equal the final size, so a short read is not returned as the whole
  // file.
  if (!sameContentStamp(after, opened) || static_cast<long long>(got) != static_cast<long long>(after.st_size))
    return fail("控制凭据文件在读取期间发生变化");
  return data;
}

}  // namespace nbr::credentials
