/*
 * Judges the two ends of staging: whether a source could be altered by another user, and where
 * copies may be placed. CheckSourceFolder resolves and checks the folder, and CheckSafeSource adds
 * a check of each named file by way of CheckSourceFile. StagingRoot tries its candidates in order
 * through CheckStagingRoot. All of them share the same owner rule, root or the given user.
 */
#include "privilegedstage/safe_source.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/files.h"

namespace nbr::privilegedstage {

using common::Error;
using common::fail;
using common::Status;

namespace {

// The payload lets a caller tell a refusal from a failed system call, which is returned as a plain
// errno error.
Error untrusted(std::string text) { return Error::withPayload(std::move(text), UntrustedSource{}); }

bool trustedOwner(const struct stat& st, uid_t uid) { return st.st_uid == 0 || st.st_uid == uid; }

// In a sticky folder, users cannot rename or delete entries that belong to others. With both write
// bits asked for, mode 1777 therefore passes and 0777 does not.
bool othersMayReplace(const struct stat& st, mode_t bits) {
  return (st.st_mode & bits) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// An absolute, non-empty environment value, cleaned; else empty.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // A relative value would depend on the current folder, so it is treated as unset.
  if (!v || v[0] != '/') return {};
  return common::cleanPath(v);
}

}  // namespace

common::Result<std::string> CheckSourceFolder(const std::string& dir, uid_t uid) {
  char buf[PATH_MAX];
  if (!realpath(dir.c_str(), buf)) return fail(Error::fromErrno(errno, "realpath " + dir));
  std::string resolved(buf);
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + resolved));
  if (!S_ISDIR(st.st_mode)) return fail(untrusted(fmt::format("资源目录不是目录: {}", resolved)));
  if (!trustedOwner(st, uid)) return fail(untrusted(fmt::format("资源目录不是 root 或当前用户所有: {}", resolved)));
  // The sticky bit is no excuse here, since it does not stop others from adding new files to the
  // folder.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(untrusted(fmt::format("资源目录允许其他用户修改: {}", resolved)));
  // Only the immediate parent is examined, not the folders above it.
  std::string parent = common::parentDir(resolved);
  struct stat up {};
  if (stat(parent.c_str(), &up) != 0) return fail(Error::fromErrno(errno, "stat " + parent));
  // Whoever may write the parent may swap the whole folder; a sticky bit keeps them to their own.
  if (othersMayReplace(up, S_IWOTH))
    return fail(untrusted(fmt::format("资源目录的上级目录允许其他用户修改: {}", parent)));
  return resolved;
}

// Works on a stat result rather than a path, so a caller holding an open descriptor can check the
// very file it will read.
Status CheckSourceFile(const struct stat& st, uid_t uid, std::string_view name) {
  if (!S_ISREG(st.st_mode)) return fail(untrusted(fmt::format("提权资源不是普通文件: {}", name)));
  if (!trustedOwner(st, uid)) return fail(untrusted(fmt::format("提权资源不是 root 或当前用户所有: {}", name)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(untrusted(fmt::format("提权资源允许其他用户修改: {}", name)));
  return {};
}

common::Result<std::string> CheckSafeSource(const std::string& dir, std::span<const std::string_view> names,
                                            uid_t uid) {
  std::string resolved = TRY(CheckSourceFolder(dir, uid));
  for (std::string_view name : names) {
    std::string path = common::joinPath(resolved, name);
    struct stat st {};
    // A link is seen as itself here and is refused as not being a regular file.
    if (lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
    TRY(CheckSourceFile(st, uid, name));
  }
  return resolved;
}

// These failures concern the destination rather than the source and carry no UntrustedSource
// payload.
Status CheckStagingRoot(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("暂存目录不是目录: {}", dir));
  if (!trustedOwner(st, uid)) return fail(fmt::format("暂存目录不是 root 或当前用户所有: {}", dir));
  if (othersMayReplace(st, S_IWGRP | S_IWOTH)) return fail(fmt::format("暂存目录允许其他用户修改: {}", dir));
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0) return fail(Error::fromErrno(errno, "statvfs " + dir));
  if ((fs.f_flag & ST_NOEXEC) != 0) return fail(fmt::format("暂存目录所在文件系统禁止执行: {}", dir));
  return {};
}

common::Result<std::string> StagingRoot(uid_t uid) {
  std::string tmp = absoluteEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  Status first = CheckStagingRoot(tmp, uid);
  if (first) return tmp;
  std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
  // With no second candidate, the error names only the reason the first was rejected.
  if (runtime.empty()) return fail(first.error().wrap("没有可用的暂存目录"));
  Status second = CheckStagingRoot(runtime, uid);
  if (second) return runtime;
  // Both reasons are kept, since fixing either folder would be enough.
  return fail(Error::join({first.error(), second.error()}).wrap("没有可用的暂存目录"));
}

}  // namespace nbr::privilegedstage
