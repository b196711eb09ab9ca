/*
 * Tests whether an install location can really be used by doing there what an install needs.
 * ProbeInstallRoot checks the ownership of the nearest existing folder, creates the root if
 * needed, checks it again and then writes, renames and deletes a small file in it.
 * ProbeSystemdExec lets systemd run the program once, and RestoreSELinuxContext resets the file
 * labels. Failures that speak against the location itself carry an InstallErrorKind, so a caller
 * can tell them from other errors.
 */
#include "serviceinstall/linuxhelper/probes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "common/files.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "privilegedstage/root_owned.h"
#include "serviceinstall/linuxhelper/errors.h"
#include "serviceinstall/linuxhelper/system_tools.h"

namespace nbr::linuxhelper {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
namespace il = installlocation;

namespace {

// With an empty context the text starts with a two-character separator, which is cut so that the
// message can follow the callers' own prefix.
std::string errnoText(int err) { return Error::fromErrno(err, "").text().substr(2); }

std::string randomSuffix() {
  unsigned char bytes[8];
  // Without random bytes the clock serves: the name only has to differ from others, and O_EXCL in
  // the probe refuses one that exists.
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (i * 8));
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<std::string> resolveAll(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return fail(Error::fromErrno(errno, "realpath " + path));
  std::string r(buf);
  if (r.empty() || r.front() != '/') return fail("not absolute");
  return r;
}

Error unavailable(std::string detail) { return withKind(InstallErrorKind::LocationUnavailable, std::move(detail)); }

}  // namespace

Status CheckRootOwnedPath(const std::string& path) { return privilegedstage::CheckRootOwnedPath(path); }

Status SyncDirectory(const std::string& dir) {
  common::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + dir));
  if (fsync(fd.get()) != 0) return fail(Error::fromErrno(errno, "fsync " + dir));
  int raw = fd.release();
  if (close(raw) != 0) return fail(Error::fromErrno(errno, "close " + dir));
  return {};
}

Status ProbeDirectoryWritable(const std::string& dir) {
  const std::string name = common::joinPath(dir, ".nbr-location-probe-" + randomSuffix());
  const std::string committed = name + ".committed";
  // Removes both names on every return, whichever step failed; after a full run both are gone and
  // the failing unlinks do no harm. It holds references, so the strings must be declared before
  // it.
  struct Cleanup {
    const std::string& a;
    const std::string& b;
    ~Cleanup() {
      unlink(a.c_str());
      unlink(b.c_str());
    }
  } cleanup{name, committed};
  common::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("目标目录不可写: {}", errnoText(errno)));
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  if (fchmod(fd.get(), 0600) != 0) return fail(fmt::format("设置探测文件权限: {}", errnoText(errno)));
  // A short write need not set errno, so EIO stands in when it is zero.
  if (write(fd.get(), "nbr\n", 4) != 4) return fail(fmt::format("写入探测文件: {}", errnoText(errno ? errno : EIO)));
  if (fsync(fd.get()) != 0) return fail(fmt::format("同步探测文件: {}", errnoText(errno)));
  // Released first, so that the UniqueFd does not close the same descriptor number a second time.
  if (close(fd.release()) != 0) return fail(fmt::format("关闭探测文件: {}", errnoText(errno)));
  if (rename(name.c_str(), committed.c_str()) != 0) return fail(fmt::format("原子替换探测文件: {}", errnoText(errno)));
  // Syncing the file does not make its new name durable; that takes a sync of the folder.
  if (auto st = SyncDirectory(dir); !st) return fail(fmt::format("同步目标目录: {}", st.error().text()));
  if (unlink(committed.c_str()) != 0) return fail(fmt::format("清理探测文件: {}", errnoText(errno)));
  if (auto st = SyncDirectory(dir); !st) return fail(fmt::format("同步探测清理结果: {}", st.error().text()));
  return {};
}

Status ProbeInstallRoot(const std::string& root) {
  if (root != il::UsrLocalRoot && root != il::VarLibRoot)
    return fail(withKind(InstallErrorKind::LocationInvalid, "目标根目录不在固定允许集中"));
  struct stat st {};
  bool missing = false;
  if (lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(unavailable(fmt::format("检查 {}: {}", root, errnoText(errno))));
    // Remembered before anything is created, as it decides whether a failure below may remove the
    // root again.
    missing = true;
  }
  std::string existing = root;
  // Climbs to the nearest existing ancestor: for /a/b/c with only /a present it stops at /a. Only
  // ENOENT leads upwards; another error ends the probe.
  for (;;) {
    if (lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(unavailable(fmt::format("检查 {}: {}", existing, errnoText(errno))));
    if (existing == "/") return fail(unavailable("找不到可验证的目标父目录"));
    existing = common::parentDir(existing);
  }
  auto checkResolved = [&](const std::string& path) -> Status {
    auto resolved = resolveAll(path);
    if (!resolved) return fail(unavailable(fmt::format("无法安全解析 {}", path)));
    if (auto owned = CheckRootOwnedPath(*resolved); !owned) return fail(unavailable(owned.error().text()));
    return {};
  };
  // The ancestor is checked before anything is created below it, and the root again afterwards,
  // when its own owner and mode can be seen.
  TRY(checkResolved(existing));
  auto finish = [&](Status st) -> Status {
    // Takes back only a root that was missing at the start, and rmdir refuses one that is not
    // empty. Parents created along with it stay.
    if (!st && missing) rmdir(root.c_str());
    return st;
  };
  if (auto made = common::makeDirs(root, 0755); !made) {
    return finish(fail(unavailable(fmt::format("创建 {}: {}", root, made.error().text()))));
  }
  if (auto st2 = checkResolved(root); !st2) return finish(st2);
  if (auto w = ProbeDirectoryWritable(root); !w) return finish(fail(unavailable(w.error().text())));
  return {};
}

std::string ExecProbeUnitName(long pid, long long nanoseconds) {
  std::string digits;
  unsigned long long n = static_cast<unsigned long long>(nanoseconds);
  // Digits come out lowest first and are reversed below: 46 gives "a", then "1", and so "1a". The
  // loop runs at least once, so zero gives "0".
  do {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n > 0);
  std::reverse(digits.begin(), digits.end());
  return fmt::format("nbr-install-probe-{}-{}", pid, digits);
}

Status ProbeSystemdExec(const common::ContextPtr& ctx, const std::string& executable) {
  std::string tool = FindTrustedCommand(SystemdRunCandidates);
  if (tool.empty()) return fail("systemd-run 不可用，无法执行后台服务位置预检");
  auto bounded = common::Context::withTimeout(ctx, std::chrono::seconds(15));
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  common::ProcessSpec spec;
  // Type=exec makes the start fail when the program cannot be executed, and --wait passes the
  // unit's result on as the exit status. --collect unloads the unit even after a failure, so no
  // failed probe is left behind.
  spec.argv = {tool,
               "--quiet",
               "--wait",
               "--collect",
               "--pipe",
               "--unit=" + ExecProbeUnitName(getpid(), nanos.count()),
               "--property=Type=exec",
               "--",
               executable,
               "--version"};
  spec.env = common::systemToolEnvironment();
  std::string output;
  auto st = common::runChecked(bounded, spec, &output);
  if (st) return {};
  std::string detail = BoundedCommandDetail(output, &st.error());
  std::string lower = detail;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // With --quiet, systemd-run reports an exec failure only through the unit's exit status:
  // 203 is systemd's EXIT_EXEC (noexec mounts and SELinux denials both end there).
  if (lower == "exit status 203") return fail(withKind(InstallErrorKind::LocationExecFailed, detail));
  // Matched on the lower-cased copy, while the error keeps the original text.
  for (std::string_view marker : {"203/exec", "permission denied", "access denied", "avc"}) {
    if (lower.find(marker) != std::string::npos) return fail(withKind(InstallErrorKind::LocationExecFailed, detail));
  }
  // No kind is attached: this failure does not show that the location refuses execution.
  return fail(fmt::format("systemd transient 执行预检失败: {}", detail));
}

Status RestoreSELinuxContext(const common::ContextPtr& ctx, const std::string& path, const il::SELinuxMode& mode) {
  // Only "disabled" skips the work; "unknown" still tries. A missing restorecon counts as success,
  // but one that runs and fails is an error.
  if (mode == "disabled") return {};
  std::string tool = FindTrustedCommand(RestoreconCandidates);
  if (tool.empty()) return {};
  common::ProcessSpec spec;
  // -R covers the whole tree and -F resets the full context, not just its type.
  spec.argv = {tool, "-RF", "--", path};
  spec.env = common::systemToolEnvironment();
  std::string output;
  auto st = common::runChecked(ctx, spec, &output);
  if (!st) return fail(withKind(InstallErrorKind::LocationContextFailed, BoundedCommandDetail(output, &st.error())));
  return {};
}

}  // namespace nbr::linuxhelper
