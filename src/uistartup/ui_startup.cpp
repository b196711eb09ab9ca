/*
 * Starts the desktop UI at login through one autostart file, and can report, write, remove or
 * refresh that file. Manager serializes the operations with a timed mutex and hands them to its
 * adapter; LinuxAdapter works out the file's path and the executable. No state is remembered:
 * status compares the file's bytes with what renderEntry would produce now. Writing, removing and
 * reconciling first require an existing file to be regular, small and marked with kMarker, so a
 * user's own entry is left alone.
 */
#include "uistartup/ui_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include "common/app_image.h"
#include "common/files.h"

namespace nbr::uistartup {

using common::Error;
using common::fail;

NBR_JSON_RECORD_DEFINE(Result)

namespace {

constexpr const char* kPathUnavailable = "ui_startup_path_unavailable";

Result failed(const char* code, std::string message) {
  Result r;
  r.state = "repair_required";
  r.manager = std::string(kManagerName);
  r.errorCode = code;
  r.message = std::move(message);
  return r;
}

// Meant for after lockWithin gave up: a context error other than an expired deadline reads as a
// cancellation, anything else as a timeout.
std::string waitText(const common::ContextPtr& ctx) {
  auto err = ctx->err();
  if (err && !common::isDeadlineExceeded(*err)) return "登录启动项操作已取消";
  return "等待登录启动项的其他操作超时";
}

// `error` is set exactly when `state` is "repair_required".
struct Examined {
  std::string state;
  std::optional<Error> error;
};

bool isRegularSmall(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<size_t>(st.st_size) <= kMaxEntryBytes;
}

// Reads a file without following a final link, at most `limit` bytes past the size bound.
common::Result<std::string> readNoFollow(const std::string& path, const struct stat& expected, size_t limit) {
  // O_NOFOLLOW makes a final symlink fail with ELOOP, and O_NONBLOCK keeps the open from hanging
  // on a FIFO put there after the caller's lstat.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return fail(Error::fromErrno(err, "stat " + path));
  }
  // Device and inode must match the caller's lstat, otherwise the path was replaced in between.
  // Callers compare the error text with "changed", so that word must stay the same here and there.
  if (!isRegularSmall(st) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
    close(fd);
    return fail(Error::make("changed"));
  }
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // Asking for no more than the remainder keeps `out` within `limit` even if the file grows
    // after the fstat.
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(Error::fromErrno(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Only a missing file counts as disabled; a single differing byte already means repair_required.
Examined examine(const std::string& path, std::string_view expected) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {"disabled", std::nullopt};
    return {"repair_required", Error::fromErrno(errno, "stat " + path)};
  }
  if (!isRegularSmall(st)) return {"repair_required", Error::make("登录启动项不是受管普通文件")};
  auto data = readNoFollow(path, st, kMaxEntryBytes + 1);
  if (!data) {
    if (data.error().text() == "changed") return {"repair_required", Error::make("登录启动项不是受管普通文件")};
    return {"repair_required", data.error()};
  }
  if (*data == expected) return {"enabled", std::nullopt};
  return {"repair_required", Error::make("登录启动项存在，但内容或前端路径不匹配")};
}

Result failure(std::string code, std::string message) {
  Result r;
  r.state = "repair_required";
  r.manager = std::string(kManagerName);
  r.errorCode = std::move(code);
  r.message = std::move(message);
  return r;
}

bool hasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// The result belongs between the double quotes that renderEntry adds, so spaces pass unchanged:
// /opt/a$b 5% becomes /opt/a\$b 5%%.
std::string escapeExecPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    // A lone % would start a field code.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// status compares this text byte for byte, so changing any line here turns entries already on disk
// into repair_required until reconcile or enable rewrites them.
std::string renderEntry(std::string_view executable, bool hidden) {
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Version=1.0\n";
  s += "Name=Nimbarra V15\n";
  s += "Comment=Start Nimbarra desktop UI after login\n";
  s += "Exec=\"" + escapeExecPath(executable) + "\"";
  if (hidden) s += " " + std::string(kHiddenFlag);
  s += "\n";
  s += "Terminal=false\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  s += "X-NBR-Managed=" + std::string(kMarker) + "\n";
  return s;
}

common::Result<std::string> configHome() {
  // An empty variable counts as unset, here and for HOME.
  if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x);
  if (const char* h = getenv("HOME"); h && *h) return common::joinPath(h, ".config");
  return fail("无法确定用户配置目录");
}

common::Result<std::string> currentExecutable() {
  // Inside an AppImage, /proc/self/exe names a file in a temporary mount that is gone by the next
  // login, so the image's own path is preferred.
  if (std::string a = common::runningAppImage(); a.starts_with('/')) {
    struct stat st {};
    if (stat(a.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return common::cleanPath(a);
  }
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without reporting it, so a completely filled buffer is treated as a
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  std::string path(buf, static_cast<size_t>(n));
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("前端可执行文件不是普通文件");
  return path;
}

// Checks the old file, writes the new text to a temporary file beside it, then renames. Being in
// the same directory keeps both on one filesystem, so readers see either the old entry or the
// complete new one.
common::Status writeManagedFile(const std::string& path, std::string_view content) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!isRegularSmall(st)) return fail("拒绝覆盖非普通登录启动项");
    auto old = readNoFollow(path, st, kMaxEntryBytes + 1);
    if (!old) {
      if (old.error().text() == "changed") return fail("拒绝覆盖非普通登录启动项");
      return fail(old.error());
    }
    if (old->find(kMarker) == std::string::npos) return fail("拒绝覆盖非 NBR 管理的登录启动项");
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno(errno, "stat " + path));
  }
  std::string dir = common::parentDir(path);
  TRY(common::makeDirs(dir, 0755));

  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Only a name collision is worth another random name; other errors end the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = common::joinPath(dir, ".nbr-ui-startup-" + std::to_string(rd()));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail(Error::fromErrno(errno, "create " + tmp));
  }
  if (fd < 0) return fail(Error::fromErrno(EEXIST, "create temporary file in " + dir));
  // Callers build the Error from errno before this runs, so close and unlink cannot overwrite the
  // cause.
  auto abandon = [&](Error e) -> common::Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The file was created as 0600; fchmod sets 0644 regardless of the umask.
  if (fchmod(fd, 0644) != 0) return abandon(Error::fromErrno(errno, "chmod " + tmp));
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::fromErrno(errno, "write " + tmp));
    }
    written += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on an empty or partial
  // file.
  if (fsync(fd) != 0) return abandon(Error::fromErrno(errno, "sync " + tmp));
  int closing = fd;
  // Cleared first so that `abandon` does not close the descriptor a second time when close fails.
  fd = -1;
  if (close(closing) != 0) return abandon(Error::fromErrno(errno, "close " + tmp));
  if (rename(tmp.c_str(), path.c_str()) != 0) return abandon(Error::fromErrno(errno, "rename to " + path));
  return {};
}

// Removing an absent entry succeeds, also when it disappears between the checks and the unlink.
common::Status removeManagedFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno, "stat " + path));
  }
  if (!isRegularSmall(st)) return fail("拒绝删除非普通登录启动项");
  auto data = readNoFollow(path, st, kMaxEntryBytes + 1);
  if (!data) {
    if (data.error().text() == "changed" || data.error().errnoValue() == ELOOP) return fail("拒绝删除非普通登录启动项");
    return fail(data.error());
  }
  if (data->find(kMarker) == std::string::npos) return fail("拒绝删除非 NBR 管理的登录启动项");
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "remove " + path));
  return {};
}

// An empty Lookup falls back to the real environment, so either one can be replaced separately.
LinuxAdapter::LinuxAdapter(Lookup configDir, Lookup executable)
    : configDir_(configDir ? std::move(configDir) : Lookup(configHome)),
      executable_(executable ? std::move(executable) : Lookup(currentExecutable)) {}

common::Result<std::string> LinuxAdapter::entryPath() const {
  std::string dir = TRY(configDir_());
  if (dir.empty()) return fail("无法确定用户配置目录");
  return common::joinPath(common::joinPath(dir, "autostart"), kEntryName);
}

// A newline in the path would end the Exec line and begin another key in the entry.
common::Result<std::string> LinuxAdapter::executable() const {
  std::string exe = TRY(executable_());
  if (exe.empty() || hasControlChar(exe)) return fail("前端可执行文件路径含控制字符");
  return exe;
}

Result LinuxAdapter::status() {
  auto path = entryPath();
  auto exe = executable();
  if (!path || !exe) return failure(kPathUnavailable, "无法定位前端登录启动目录或程序");
  Examined ex = examine(*path, renderEntry(*exe, false));
  bool hidden = false;
  // The first comparison assumed no hidden flag, so a mismatch may just be the hidden variant. If
  // that does not match either, the first error is kept.
  if (ex.state == "repair_required") {
    Examined hiddenEx = examine(*path, renderEntry(*exe, true));
    if (hiddenEx.state == "enabled") {
      ex = hiddenEx;
      hidden = true;
    }
  }
  if (ex.error) return failure("ui_startup_entry_invalid", ex.error->text());
  Result r;
  r.success = true;
  r.state = ex.state;
  r.manager = std::string(kManagerName);
  r.startupHidden = hidden;
  r.message = ex.state == "enabled" ? "前端将在桌面登录后启动" : "前端不会在桌面登录后自动启动";
  return r;
}

// The delay is only echoed in the result; the entry's text does not contain it.
Result LinuxAdapter::enable(bool hidden, int64_t delaySeconds) {
  auto path = entryPath();
  auto exe = executable();
  Result r;
  if (!path || !exe) {
    r = failure(kPathUnavailable, "无法定位前端登录启动目录或程序");
  } else if (auto written = writeManagedFile(*path, renderEntry(*exe, hidden)); !written) {
    r = failure("ui_startup_register_failed", "写入前端登录启动项失败：" + written.error().text());
  } else {
    r.success = true;
    r.state = "enabled";
    r.manager = std::string(kManagerName);
    r.message = "已启用登录后启动前端；后台服务设置保持不变";
  }
  r.startupHidden = hidden;
  r.startupDelaySeconds = delaySeconds;
  return r;
}

Result LinuxAdapter::disable() {
  auto path = entryPath();
  if (!path) return failure(kPathUnavailable, "无法定位前端登录启动项");
  if (auto removed = removeManagedFile(*path); !removed)
    return failure("ui_startup_unregister_failed", removed.error().text());
  Result r;
  r.success = true;
  r.state = "disabled";
  r.manager = std::string(kManagerName);
  r.message = "已关闭登录后启动前端；后台服务设置保持不变";
  return r;
}

// Refreshes an existing entry, for instance after the executable moved, and keeps its hidden
// choice. A missing file stays missing, so this never enables startup.
common::Status LinuxAdapter::reconcile() {
  std::string path = TRY(entryPath());
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno, "stat " + path));
  }
  if (!isRegularSmall(st)) return fail("登录启动项不是受管普通文件");
  std::string old = TRY(readNoFollow(path, st, kMaxEntryBytes + 1));
  if (old.find(kMarker) == std::string::npos) return fail("拒绝迁移非 NBR 管理的登录启动项");
  std::string exe = TRY(executable());
  bool hidden = old.find(kHiddenFlag) != std::string::npos;
  std::string content = renderEntry(exe, hidden);
  if (content == old) return {};
  return writeManagedFile(path, content);
}

Manager::Manager(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

// The returned lock may not be held, so callers must test it. The mutex is tried before the
// context, so a free one is taken even when the context is already done.
std::unique_lock<std::timed_mutex> Manager::lockWithin(const common::ContextPtr& ctx) {
  // Polled so that a cancellation ends the wait as well as the deadline.
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx->done()) break;
  }
  return lock;
}

Result Manager::status(const common::ContextPtr& ctx) {
  if (!adapter_) {
    Result r;
    r.state = "repair_required";
    r.manager = "unsupported";
    r.errorCode = "ui_startup_unsupported";
    r.message = "当前平台不支持前端登录启动";
    return r;
  }
  auto lock = lockWithin(ctx);
  if (!lock) return failed("ui_startup_entry_invalid", waitText(ctx));
  return adapter_->status();
}

Result Manager::set(const common::ContextPtr& ctx, bool enabled, bool hidden, int64_t delaySeconds) {
  if (!adapter_) {
    Result r = status(ctx);
    r.startupHidden = hidden;
    r.startupDelaySeconds = delaySeconds;
    return r;
  }
  // Both bounds are allowed values. Disabling skips this check, since the delay has no effect
  // there.
  if (enabled && (delaySeconds < kMinDelaySeconds || delaySeconds > kMaxDelaySeconds)) {
    Result r;
    r.state = "repair_required";
    r.manager = "validation";
    r.errorCode = "ui_startup_delay_invalid";
    r.message = "登录后启动延迟必须在 5 到 600 秒之间";
    r.startupHidden = hidden;
    r.startupDelaySeconds = delaySeconds;
    return r;
  }
  Result r;
  if (auto lock = lockWithin(ctx); lock) {
    r = enabled ? adapter_->enable(hidden, delaySeconds) : adapter_->disable();
    // enable has already filled in the hidden flag and delay; disable and the lock failures get
    // them below.
    if (enabled) return r;
  } else {
    r = enabled ? failed("ui_startup_register_failed", "写入前端登录启动项失败：" + waitText(ctx))
                : failed("ui_startup_unregister_failed", waitText(ctx));
  }
  r.startupHidden = hidden;
  r.startupDelaySeconds = delaySeconds;
  return r;
}

// Takes no context, so it waits for the mutex without a limit.
common::Status Manager::reconcile() {
  if (!adapter_) return {};
  std::lock_guard lock(mu_);
  return adapter_->reconcile();
}

}  // namespace nbr::uistartup
