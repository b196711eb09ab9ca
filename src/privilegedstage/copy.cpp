/*
 * Copies resource files into a private temporary folder. Copy checks the source folder, picks a
 * root for the copies, creates a uniquely named folder there and hands the entries one by one to
 * copyEntry. That function examines a file by name, opens it, proves that both steps saw the same
 * file, and only then copies its content. A failure after the folder exists removes it before
 * returning, so a caller receives either a complete set or an error.
 */
#include "privilegedstage/copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/unique_fd.h"
#include "privilegedstage/safe_source.h"

namespace nbr::privilegedstage {
namespace {

using common::Error;
using common::fail;
using common::Status;
using common::UniqueFd;

// The name must be a single path component: a slash or ".." could lead out of the folder, and a
// NUL would cut the path short in the system calls.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Copies everything from `in` to `out`; at most MaxEntryBytes.
Status copyContent(int in, int out, std::string_view name) {
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, fmt::format("读取提权资源 {}", name)));
    }
    if (n == 0) return {};
    total += n;
    // Tested before the chunk is written, so the output never exceeds the limit: a file of exactly
    // 1073741824 bytes passes, and one more byte fails with EFBIG.
    if (total > MaxEntryBytes) return fail(Error::fromErrno(EFBIG, fmt::format("读取提权资源 {}", name)));
    // write may accept fewer bytes than asked, so the rest of the chunk is offered again from
    // where it stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno, fmt::format("写入暂存资源 {}", name)));
      }
      done += w;
    }
  }
}

Status copyEntry(const std::string& sourceDir, const std::string& stagingDir, const Entry& entry,
                 const CopyOptions& options) {
  if (!validName(entry.name)) return fail("无效的提权资源名称");
  std::string from = common::joinPath(sourceDir, entry.name);
  std::string to = common::joinPath(stagingDir, entry.name);
  struct stat before {};
  if (lstat(from.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
    return fail(fmt::format("提权资源不是普通文件: {}", entry.name));
  if (options.afterExamine) options.afterExamine(entry.name);
  // No link is followed and a FIFO swapped in does not block the open; the descriptor check
  // below refuses both.
  UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(Error::fromErrno(errno, "open " + from).wrap(fmt::format("打开提权资源 {}", entry.name)));
  struct stat opened {};
  // Device and inode together identify a file, so a different file put under the name after the
  // lstat is noticed here.
  if (fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino)
    return fail(fmt::format("提权资源在复制前发生变化: {}", entry.name));
  // What is copied is what was opened: its owner and mode decide, not the name's.
  TRY(CheckSourceFile(opened, options.user, entry.name));
  // O_EXCL refuses a name that already exists, so a name listed twice in the entries fails on its
  // second copy. The file stays private at 0600 until its content is complete.
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(Error::fromErrno(errno, "open " + to).wrap(fmt::format("创建暂存资源 {}", entry.name)));
  Status copied = copyContent(in.get(), out.get(), entry.name);
  std::vector<Error> failures;
  if (!copied) failures.push_back(copied.error());
  // Closed by hand because close can report a late write error, which a destructor would lose;
  // release keeps UniqueFd from closing the descriptor again.
  if (close(out.release()) != 0)
    failures.push_back(Error::fromErrno(errno, fmt::format("关闭暂存资源 {}", entry.name)));
  if (failures.size() == 1) return fail(failures.front());
  if (!failures.empty()) return fail(Error::join(std::move(failures)));
  // chmod is not subject to the umask, unlike the mode given to open, so 0755 comes out as 0755.
  // The mask drops setuid, setgid and sticky bits.
  if (chmod(to.c_str(), entry.mode & 0777) != 0)
    return fail(Error::fromErrno(errno, "chmod " + to).wrap(fmt::format("设置暂存资源权限 {}", entry.name)));
  return {};
}

// Errors are ignored so that the failure that led here is the one reported.
void removeTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

common::Result<Staged> Copy(const std::string& sourceDir, std::span<const Entry> entries, const CopyOptions& options) {
  // Another user who could change the source could change what root runs: refused before
  // anything is copied, and the files are read from the folder that was checked.
  const std::string source = TRY(CheckSourceFolder(sourceDir, options.user));
  const std::string root = options.tempRoot.empty() ? TRY(StagingRoot(options.user)) : options.tempRoot;
  // mkdtemp replaces the six X characters in place, so the string holds the real folder name
  // afterwards.
  std::string tmpl = common::joinPath(root, fmt::format("nimbarra-{}-XXXXXX", getuid()));
  if (mkdtemp(tmpl.data()) == nullptr) return fail(Error::fromErrno(errno, "mkdtemp " + tmpl));
  std::string dir = tmpl;
  if (chmod(dir.c_str(), 0700) != 0) {
    Error e = Error::fromErrno(errno, "chmod " + dir);
    removeTree(dir);
    return fail(e);
  }
  for (const Entry& entry : entries) {
    if (Status copied = copyEntry(source, dir, entry, options); !copied) {
      removeTree(dir);
      return fail(copied.error());
    }
  }
  return Staged{dir, [dir] { removeTree(dir); }};
}

}  // namespace nbr::privilegedstage
