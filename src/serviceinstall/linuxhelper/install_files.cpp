/*
 * Replaces files so that a reader of the target sees either the old content or the complete new
 * one, and reads back what a target held before. The copy and write functions differ only in where
 * the bytes come from: each passes a fill function to `replaceWith`, which owns the temporary
 * file, its mode, the sync and the rename. A failure before the rename removes the temporary and
 * leaves the target alone. What a killed process could not remove itself is found later by
 * `RemoveStaleTemporaries`, which relies on the name format that `replaceWith` uses.
 */
#include "serviceinstall/linuxhelper/install_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/files.h"
#include "common/sha256.h"
#include "common/unique_fd.h"

namespace nbr::linuxhelper {

using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

// `write` may take fewer bytes than asked, so the written part is cut off the front and the rest
// is tried again; an interrupted call is repeated with nothing cut.
Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write " + name));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

constexpr std::string_view TemporaryPrefix = ".nbr-";
constexpr std::string_view UnitTemporaryPrefix = ".nbr-unit-";

// Creates a temporary file beside `target`, lets `fill` write it, and renames it over `target`.
// The temporary's name carries this process's id, so that a later run can tell one left by a
// killed installer from one another installer is writing now.
template <typename Fill>
Status replaceWith(const std::string& target, std::string_view prefix, mode_t mode, Fill fill) {
  const std::string dir = common::parentDir(target);
  TRY(common::makeDirs(dir, 0755));
  // Process 4321 gets ".nbr-4321-" or ".nbr-unit-4321-" plus six random characters. The file is in
  // the target's own folder because `rename` cannot cross file systems.
  std::string tmpl = common::joinPath(dir, fmt::format("{}{}-XXXXXX", prefix, getpid()));
  // `mkostemp` writes the chosen name into its argument, so it needs a writable buffer ending in a
  // zero byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  common::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "create temporary file in " + dir));
  const std::string tmp(name.data());
  bool renamed = false;
  // Removes the temporary on every early return below. It holds references, so it is declared
  // after `tmp` and `renamed` and is destroyed before them.
  struct Remove {
    const std::string& path;
    const bool& done;
    ~Remove() {
      if (!done) unlink(path.c_str());
    }
  } remove{tmp, renamed};
  // `mkostemp` creates the file with mode 0600; `fchmod` sets the wanted mode exactly, without the
  // umask taking bits away.
  if (fchmod(fd.get(), mode) != 0) return fail(Error::fromErrno(errno, "chmod " + tmp));
  TRY(fill(fd.get(), tmp));
  // The data must be on disk before the rename, or a crash could leave the target's name on a file
  // with missing content.
  if (fsync(fd.get()) != 0) return fail(Error::fromErrno(errno, "sync " + tmp));
  // `release` gives up ownership first, so the descriptor is not closed a second time, and an
  // error that shows up only at close still stops the rename.
  if (close(fd.release()) != 0) return fail(Error::fromErrno(errno, "close " + tmp));
  if (rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + tmp + " " + target));
  renamed = true;
  return {};
}

}  // namespace

Status AtomicCopy(const std::string& source, const std::string& target, mode_t mode) {
  common::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(Error::fromErrno(errno, "open " + source));
  return replaceWith(target, TemporaryPrefix, mode, [&](int fd, const std::string& tmp) -> Status {
    char buf[65536];
    for (;;) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno, "read " + source));
      }
      if (n == 0) return {};
      TRY(writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), tmp));
    }
  });
}

Status CopyVerified(const std::string& source, const resourcebundle::VerifiedFile& checked, const std::string& target,
                    mode_t mode) {
  const std::string integrity = fmt::format("服务资源 {} 完整性校验失败", checked.Name);
  // Non-blocking, so that opening a FIFO put in the file's place returns at once.
  common::UniqueFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!in) return fail(Error::fromErrno(errno, "open " + source));
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read below, even if
  // the path is replaced meanwhile.
  if (fstat(in.get(), &st) != 0) return fail(Error::fromErrno(errno, "fstat " + source));
  if (!S_ISREG(st.st_mode) || st.st_dev != checked.Device || st.st_ino != checked.Inode || st.st_size != checked.Size)
    return fail(integrity);
  // Non-blocking mode was needed only for the open; the reads below expect ordinary blocking
  // behaviour.
  if (int flags = fcntl(in.get(), F_GETFL); flags < 0 || fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(Error::fromErrno(errno, "fcntl " + source));
  return replaceWith(target, TemporaryPrefix, mode, [&](int fd, const std::string& tmp) -> Status {
    common::Sha256 hash;
    int64_t total = 0;
    // With a checked size of 100, having read 100 bytes still allows one more read: it returns 0
    // for an unchanged file, or pushes the total past 100 and ends the loop.
    std::string buf(65536, '\0');
    // One byte more than checked is enough to see that the file grew.
    while (total <= checked.Size) {
      ssize_t n = read(in.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno, "read " + source));
      }
      if (n == 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      hash.update(chunk);
      total += n;
      TRY(writeAll(fd, chunk, tmp));
    }
    // This runs inside the fill function, before the rename, so a mismatch discards the temporary
    // instead of the target.
    if (total != checked.Size || hash.hexDigest() != checked.SHA256) return fail(integrity);
    return {};
  });
}

Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return replaceWith(path, UnitTemporaryPrefix, mode,
                     [&](int fd, const std::string& tmp) -> Status { return writeAll(fd, data, tmp); });
}

Result<ExistingFile> ReadExisting(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ExistingFile{};
    return fail(Error::fromErrno(errno, "lstat " + path));
  }
  if (!S_ISREG(st.st_mode)) return fail("现有 systemd unit 不是普通文件");
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  ExistingFile out;
  out.exists = true;
  // Drops the file type bits and keeps the permission, set-id and sticky bits, which is the form
  // `fchmod` takes when the file is put back.
  out.mode = st.st_mode & 07777;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<bool> RegularOrMissing(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::fromErrno(errno, "lstat " + path));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("拒绝处理非普通文件: {}", path));
  return true;
}

void RemoveIfEmpty(const std::string& dir) { rmdir(dir.c_str()); }

void RemoveStaleTemporaries(const std::string& dir) {
  common::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  // On success the stream owns the descriptor and `closedir` closes it, hence the `release` below;
  // on failure `fd` still owns and closes it.
  DIR* d = fdopendir(fd.get());
  if (!d) return;
  (void)fd.release();
  while (dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(TemporaryPrefix)) continue;
    // The unit prefix also starts with the shorter one, so it is tested first. From
    // ".nbr-4321-Ab12Cd" the rest is "4321-Ab12Cd", the dash is at 4 and the process id is 4321.
    std::string_view rest =
        name.substr(name.starts_with(UnitTemporaryPrefix) ? UnitTemporaryPrefix.size() : TemporaryPrefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 7) continue;  // pid_max is at most 2^22
    pid_t pid = 0;
    bool digits = true;
    // At most seven characters are read, so `pid` cannot overflow even when they are not digits;
    // such a name is dropped by the `digits` check.
    for (char c : rest.substr(0, dash)) {
      digits = digits && c >= '0' && c <= '9';
      pid = pid * 10 + (c - '0');
    }
    // Only the files of an installer that has ended: a running one still renames its own.
    if (!digits || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    // Signal 0 only asks whether the process exists. Any answer but `ESRCH` keeps the file,
    // including a refusal because the process belongs to another user, or an id that is in use
    // again.
    struct stat st {};
    // Working relative to the open folder keeps the check and the removal in that folder even if
    // its path changes; links and other non-regular entries stay.
    if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    unlinkat(dirfd(d), entry->d_name, 0);
  }
  closedir(d);
}

}  // namespace nbr::linuxhelper
