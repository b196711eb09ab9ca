/*
 * Decides whether a folder and named files in it are under root's control alone.
 * CheckRootOwnedFiles resolves the folder first, has CheckRootOwnedPath walk it from the top, and
 * then examines the files by their resolved paths. The first failing step ends the check.
 */
#include "privilegedstage/root_owned.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/files.h"

namespace nbr::privilegedstage {

using common::Error;
using common::fail;
using common::Status;

namespace {

Status checkFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so the owner and mode judged are those of the link's target.
  if (stat(path.c_str(), &st) != 0)
    return fail(Error::fromErrno(errno, "stat " + path).wrap(fmt::format("检查目录 {}", path)));
  if (st.st_uid != 0) return fail(fmt::format("目录不是 root 所有: {}", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(fmt::format("目录允许非 root 修改: {}", path));
  return {};
}

}  // namespace

Status CheckRootOwnedPath(const std::string& path) {
  std::string cleaned = common::cleanPath(path);
  TRY(checkFolder("/"));
  std::string current;
  size_t pos = 1;
  // Checks each prefix in turn: "/opt/app" leads to "/opt" and then "/opt/app", after "/" was
  // checked above. For "/" alone the loop adds nothing.
  while (pos <= cleaned.size()) {
    size_t next = cleaned.find('/', pos);
    if (next == std::string::npos) next = cleaned.size();
    if (next > pos) {
      current += "/" + cleaned.substr(pos, next - pos);
      TRY(checkFolder(current));
    }
    pos = next + 1;
  }
  return {};
}

common::Result<std::string> CheckRootOwnedFiles(const std::string& dir, std::span<const std::string_view> names) {
  // Resolved first: a link along the way could point below a folder the user controls.
  char buf[PATH_MAX];
  if (!realpath(dir.c_str(), buf)) return fail(Error::fromErrno(errno, "realpath " + dir));
  std::string resolved(buf);
  TRY(CheckRootOwnedPath(resolved));
  for (std::string_view name : names) {
    std::string path = common::joinPath(resolved, name);
    struct stat st {};
    // lstat does not follow a final link, so a link fails the regular file test even when its
    // target would pass.
    if (lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("文件不是普通文件: {}", path));
    if (st.st_uid != 0) return fail(fmt::format("文件不是 root 所有: {}", path));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(fmt::format("文件允许非 root 修改: {}", path));
  }
  return resolved;
}

}  // namespace nbr::privilegedstage
