/*
 * Reads the system's identity from an os-release file. The file is loaded into memory up to a
 * fixed bound, then parsed line by line into three fields; keys that do not appear leave their
 * fields empty.
 */
#include "shell/os_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace nbr::shell {

namespace {

constexpr size_t MaxFileBytes = 64 * 1024;
constexpr size_t MaxValueBytes = 256;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Strips one matching pair of quotes, then resolves escapes: "a\$b" in double quotes gives a$b,
// while in single quotes the backslash stays. The length limit applies to the result, after
// unescaping.
std::string unquote(std::string_view v) {
  std::string out;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char quote = v.front();
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      // In double quotes a backslash keeps the next of \ " $ ` literal; single quotes keep all.
      if (quote == '"' && v[i] == '\\' && i + 1 < v.size() &&
          std::string_view("\\\"$`").find(v[i + 1]) != std::string_view::npos)
        ++i;
      out += v[i];
    }
  } else {
    out = v;
  }
  if (out.size() > MaxValueBytes) out.resize(MaxValueBytes);
  return out;
}

}  // namespace

OsRelease parseOsRelease(std::string_view text) {
  OsRelease r;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so a value may contain more of them. When a key is repeated, the
    // last line wins.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value = unquote(trim(line.substr(eq + 1)));
    if (key == "ID")
      r.id = value;
    else if (key == "NAME")
      r.name = value;
    else if (key == "PRETTY_NAME")
      r.branding = value;
  }
  return r;
}

common::Result<OsRelease> readOsRelease(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return common::fail(common::Error::fromErrno(errno, "open " + path));
  std::string text(MaxFileBytes, '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer.
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::Error::fromErrno(errno, "read " + path));
    if (n == 0) break;
    got += size_t(n);
  }
  text.resize(got);
  return parseOsRelease(text);
}

common::Result<OsRelease> readOsRelease() {
  auto r = readOsRelease("/etc/os-release");
  if (r) return r;
  // Tried after any failure of the first file; if this fails too, its error is the one returned.
  return readOsRelease("/usr/lib/os-release");
}

}  // namespace nbr::shell
