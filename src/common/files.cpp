/*
 * Path helpers that work on text alone, and file operations built on them that report failures as
 * errno-based errors. The path functions pass their results through cleanPath, which lets isWithin
 * compare plain strings. Replacing a file goes through a temporary neighbour, so readers of the
 * target see either the old content or the new.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nbr::common {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes path.size() so that a trailing slash yields one last empty segment, which
  // is skipped.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the preceding name, is kept at the start of a relative path and is dropped
      // at the root: "a/../../b" becomes "../b", "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Cuts at the last slash before cleaning, so a trailing slash counts: "/a/b/" gives "/a/b".
std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(slash == 0 ? "/" : path.substr(0, slash));
}

bool isWithin(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty() || path.front() != '/' || folder.front() != '/') return false;
  const std::string p = cleanPath(path);
  const std::string f = cleanPath(folder);
  // The slash check keeps "/ab" from counting as inside "/a". The root is tested apart because its
  // own slash is already part of the prefix.
  return f == "/" || p == f || (p.starts_with(f) && p[f.size()] == '/');
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

Status replaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = parentDir(path);
  // The temporary shares the target's folder because rename cannot cross file systems.
  std::string tmpl = joinPath(dir, ".tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "create temporary file in " + dir));
  std::string tmp(name.data());
  // Callers build the Error, and so read errno, before close and unlink here can change it.
  auto abandon = [&](Error e) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return fail(std::move(e));
  };
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::fromErrno(errno, "write " + tmp));
    }
    written += static_cast<size_t>(n);
  }
  // mkostemp creates the file with owner-only access; fchmod sets the exact mode, unaffected by
  // the umask.
  if (fchmod(fd, mode) != 0) return abandon(Error::fromErrno(errno, "chmod " + tmp));
  if (fsync(fd) != 0) return abandon(Error::fromErrno(errno, "sync " + tmp));
  int closing = fd;
  // Cleared before closing so that abandon does not close the descriptor a second time.
  fd = -1;
  if (close(closing) != 0) return abandon(Error::fromErrno(errno, "close " + tmp));
  if (rename(tmp.c_str(), path.c_str()) != 0) return abandon(Error::fromErrno(errno, "rename to " + path));
  return {};
}

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(Error::fromErrno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so a file of exactly the limit passes and at most one buffer
    // beyond it is read.
    if (out.size() > limit) {
      close(fd);
      return fail(Error::fromErrno(EFBIG, path));
    }
  }
  close(fd);
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  std::string clean = cleanPath(path);
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting past the previous slash lengthens the prefix by one segment each round: "/a/b"
    // makes "/a", then "/a/b".
    size_t next = clean.find('/', pos + 1);
    partial = clean.substr(0, next);
    pos = next;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir " + partial));
  }
  return {};
}

}  // namespace nbr::common
