/*
 * Opens a fixed system directory in a file manager through a detached opener process. The
 * directory is checked first, so a missing one is reported here rather than by the opener.
 */
#include "userconfigdir/user_config_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/detached_process.h"
#include "proxyenv/environment.h"

namespace nbr::userconfigdir {

using common::Error;
using common::fail;

common::Result<std::string> DefaultPath() { return std::string("/var/lib/Nimbarra"); }

common::Status openDirectory(const std::string& dir, const std::string& opener) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + dir).wrap("用户配置目录不可用"));
  if (!S_ISDIR(st.st_mode)) return fail("用户配置路径不是目录");
  if (auto started = common::startDetached({opener, dir}, proxyenv::childEnvironment()); !started)
    return fail(started.error().wrap("启动文件管理器"));
  // Success means only that the opener was launched; its exit status is not collected here.
  return {};
}

std::pair<std::string, common::Status> Open() {
  auto path = DefaultPath();
  if (!path) return {std::string(), fail(path.error())};
  return {*path, openDirectory(*path, "xdg-open")};
}

}  // namespace nbr::userconfigdir
