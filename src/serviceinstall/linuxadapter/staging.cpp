#include "serviceinstall/linuxadapter/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/unique_fd.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace nbr::linuxadapter {
namespace {

using common::Error;
using common::fail;
using common::UniqueFd;

// Copies one entry; false (without error) when the source does not exist.
common::Result<bool> copyEntry(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    if (errno == ENOENT) return false;
    return fail(Error::fromErrno(errno, "open " + from));
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + from));
  if (!S_ISREG(st.st_mode)) return fail(Error::fromErrno(EACCES, from));
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(Error::fromErrno(errno, "create " + to));
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + from));
    }
    if (n == 0) break;
    total += n;
    if (total > resourcebundle::MaxResourceBytes) return fail(Error::fromErrno(EFBIG, from));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno, "write " + to));
      }
      done += w;
    }
  }
  // The umask must not narrow the mode the installer expects.
  if (fchmod(out.get(), mode) != 0) return fail(Error::fromErrno(errno, "chmod " + to));
  if (close(out.release()) != 0) return fail(Error::fromErrno(errno, "close " + to));
  return true;
}

}  // namespace

common::Result<std::string> CopyStager::Stage(const std::string& resourceDir) {
  std::string tmpl = common::joinPath(tempRoot_, "nbr-service-staging-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) return fail(Error::fromErrno(errno, "mkdtemp"));
  std::string dir = tmpl;
  if (chmod(dir.c_str(), 0700) != 0) {
    Error e = Error::fromErrno(errno, "chmod " + dir);
    Remove(dir);
    return fail(e);
  }
  for (const StagingEntry& entry : StagingEntries) {
    auto copied = copyEntry(common::joinPath(resourceDir, entry.name), common::joinPath(dir, entry.name), entry.mode);
    if (!copied) {
      Remove(dir);
      return fail(copied.error());
    }
  }
  return dir;
}

void CopyStager::Remove(const std::string& stagedDir) {
  std::error_code ignored;
  std::filesystem::remove_all(stagedDir, ignored);
}

}  // namespace nbr::linuxadapter
