/*
 * Decides whether a restarted daemon is the new one by comparing its descriptor file before and
 * after the start. Capture has to run before the start and its result goes to Wait afterwards; a
 * capture taken later could already describe the new file, and Wait would then see no change. Wait
 * polls the descriptor first and asks for the status only once it differs.
 */
#include "serviceinstall/readiness/readiness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/unique_fd.h"

namespace nbr::readiness {

using common::Error;
using common::fail;
using common::Result;
using common::Status;

Result<Snapshot> TakeSnapshot(const std::string& path) {
  struct stat before {};
  if (lstat(path.c_str(), &before) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  if (!S_ISREG(before.st_mode)) return fail("控制连接描述不是普通文件");
  // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps open from hanging
  // on a FIFO swapped in the same way.
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  if (!fd || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino)
    return fail("读取期间控制连接描述已变化");
  // One byte over the largest accepted size: 65536 bytes pass, while a 65537th fills the limit and
  // fails below.
  constexpr size_t limit = 65537;
  std::string data;
  char buf[8192];
  while (data.size() < limit) {
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() >= limit) return fail("控制连接描述超过大小限制");
  return Snapshot{true, before.st_dev, before.st_ino, common::sha256Hex(data)};
}

Result<Snapshot> Probe::Capture() const {
  if (descriptorPath.empty()) return fail("控制连接描述路径未配置");
  auto snap = TakeSnapshot(descriptorPath);
  // A missing descriptor is an ordinary starting point. The result has present false, so replaced
  // accepts any readable descriptor that appears later.
  if (!snap && common::isNotExist(snap.error())) return Snapshot{};
  return snap;
}

namespace {

// Go's %q for the texts a daemon reports: double quotes, backslash escapes.
std::string quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<bool> replaced(const std::string& path, const Snapshot& before) {
  auto now = TakeSnapshot(path);
  if (!now) {
    if (common::isNotExist(now.error())) return false;
    return fail(now.error());
  }
  // The digest catches a rewrite in place that keeps the inode; device and inode catch a new file
  // with identical text.
  if (before.present && before.device == now->device && before.inode == now->inode && before.sha256 == now->sha256)
    return false;
  return true;
}

}  // namespace

Status Probe::Wait(const common::ContextPtr& ctx, const std::string& expectedVersion, const Snapshot& before) const {
  if (!status || descriptorPath.empty()) return fail("控制就绪探针未配置");
  if (expectedVersion.empty()) return fail("期望服务版本不能为空");
  const auto pause = interval.count() > 0 ? interval : DefaultInterval;
  std::string reason = "等待本次启动发布新的控制连接描述";
  for (;;) {
    auto fresh = replaced(descriptorPath, before);
    if (!fresh) {
      // A failed look at the descriptor does not end the wait; it only becomes the reason reported
      // if ctx ends.
      reason = fresh.error().text();
    } else if (*fresh) {
      StatusView view = status(ctx, policy);
      if (view.online && view.compatible && view.daemonVersion == expectedVersion) return {};
      // A query cut short by the wait's own end says nothing about the daemon; keep the reason
      // the last complete attempt gave.
      if (ctx->done()) break;
      // A wrong version is not final, since the previous daemon may still be answering; polling
      // goes on until ctx ends.
      if (view.online && view.daemonVersion != expectedVersion) {
        reason = fmt::format("控制服务版本为 {}，期望 {}", quote(view.daemonVersion), quote(expectedVersion));
      } else if (view.online) {
        reason = "控制服务 API 主版本不兼容";
      } else {
        reason = view.message.empty() ? "控制服务尚未完成握手" : view.message;
      }
    }
    if (ctx->waitFor(pause)) break;
  }
  Error why = ctx->err().value_or(Error::canceled());
  return fail(why.wrap(reason));
}

}  // namespace nbr::readiness
