/*
 * Registers a running AppImage with the user's desktop. ensureDesktopIntegration finds the
 * executable and data folder, writes the launcher entry and icon where their content differs,
 * removes the legacy entry and then runs the database tool if PATH has it. Failures up to the
 * removal end the work with an error naming the step; the tool's result is ignored. Outside an
 * AppImage nothing is done.
 */
#include "desktopentry/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/app_image.h"
#include "common/context.h"
#include "common/files.h"
#include "common/process.h"

extern char** environ;

namespace nbr::desktopentry {

using common::Error;
using common::fail;

namespace {

// An icon or entry larger than this is not ours; it is simply rewritten.
constexpr size_t kCompareLimit = 4 * 1024 * 1024;

// The mode applies only when the file is created, and the umask reduces it; an existing file keeps
// its permissions.
common::Status writeAllTo(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write error is saved first.
      int err = errno;
      close(fd);
      return fail(Error::fromErrno(err, "write " + path));
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (close(fd) != 0) return fail(Error::fromErrno(errno, "close " + path));
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool hasControlChar(std::string_view s) {
  // unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

common::Result<std::string> desktopExecutable() {
  std::string path = common::runningAppImage();
  if (path.empty()) return fail("未从 AppImage 运行");
  // The launcher need not start in our current folder, so a relative path is made absolute.
  if (path.front() != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return fail(Error::fromErrno(errno, "getcwd"));
    path = std::string(cwd) + "/" + path;
  }
  // A line break would end the Exec line and start a key of the caller's choosing.
  if (hasControlChar(path)) return fail("AppImage 路径含控制字符");
  return common::cleanPath(path);
}

common::Result<std::string> userDataDir() {
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x) return std::string(x);
  const char* h = getenv("HOME");
  if (!h || !*h) return fail("HOME 未设置");
  return common::joinPath(h, ".local/share");
}

// The quotes keep a path with spaces as one argument, and a percent sign is doubled because a
// single one starts a field code. For example, /opt/5% app becomes "/opt/5%% app" with the quotes
// included.
std::string desktopExecValue(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      // Inside quotes these keep a meaning for the launcher's parser.
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string renderDesktopEntry(std::string_view execValue) {
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Version=1.0\n";
  s += "Type=Application\n";
  s += "Name=Nimbarra\n";
  s += "Comment=Nimbarra\n";
  // execValue must already be quoted and escaped. The %u is added afterwards so that its percent
  // sign stays single and the launcher can put a URL there.
  s += "Exec=" + std::string(execValue) + " %u\n";
  s += "Icon=" + std::string(kIconName) + "\n";
  s += "Terminal=false\n";
  s += "Categories=Network;\n";
  s += "StartupNotify=false\n";
  // Desktops use this value to match an open window with its launcher entry.
  s += "StartupWMClass=" + std::string(kWindowClass) + "\n";
  return s;
}

common::Status writeFileIfChanged(const std::string& path, std::string_view data, mode_t mode) {
  // A file that is missing, unreadable or over the limit fails this test and is written anew.
  // Equal content leaves the file untouched, including its mode.
  if (auto old = common::readFileLimited(path, kCompareLimit); old && *old == data) return {};
  return writeAllTo(path, data, mode);
}

common::Status removeLegacyEntry(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) return fail("旧 desktop 路径不是普通文件");
  // Another process may remove the file after the lstat above, so ENOENT counts as success here
  // too.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "remove " + path));
  return {};
}

common::Status ensureDesktopIntegration(std::string_view icon, std::string_view updateDatabase) {
  if (common::runningAppImage().empty()) return {};
  auto exe = desktopExecutable();
  if (!exe) return fail(exe.error().wrap("解析 AppImage 路径"));
  auto data = userDataDir();
  if (!data) return fail(data.error().wrap("解析用户主目录"));

  const std::string apps = common::joinPath(*data, "applications");
  const std::string icons = common::joinPath(*data, "icons/hicolor/512x512/apps");
  // Both folders must exist before the writes below, since O_CREAT creates the file but not its
  // parents.
  for (const std::string& dir : {apps, icons}) {
    if (auto made = common::makeDirs(dir, 0755); !made)
      return fail(made.error().wrap("创建 Linux 桌面集成目录 " + dir));
  }
  const std::string entry = common::joinPath(apps, kEntryFile);
  if (auto w = writeFileIfChanged(entry, renderDesktopEntry(desktopExecValue(*exe)), 0644); !w)
    return fail(w.error().wrap("写入 Linux desktop 文件 " + entry));
  const std::string iconPath = common::joinPath(icons, std::string(kIconName) + ".png");
  if (auto w = writeFileIfChanged(iconPath, icon, 0644); !w)
    return fail(w.error().wrap("写入 Linux 主题图标 " + iconPath));
  const std::string legacy = common::joinPath(apps, kLegacyEntryFile);
  // The old entry goes only after the new one and its icon are in place, so an earlier failure
  // leaves it available.
  if (auto r = removeLegacyEntry(legacy); !r) return fail(r.error().wrap("清理旧 Linux desktop 文件 " + legacy));

  const char* pathEnv = getenv("PATH");
  // Without PATH the search string is empty, nothing is found and the update is skipped.
  std::string tool = common::findInSearchPath(updateDatabase, pathEnv ? pathEnv : "");
  if (!tool.empty()) {
    common::ProcessSpec spec;
    // tool contains a slash, so runProcess uses it as it is and does not search again.
    spec.argv = {tool, apps};
    spec.env = currentEnvironment();
    // Its outcome does not matter: the desktop re-reads the folder on its own eventually.
    (void)common::runProcess(common::Context::withTimeout(common::Context::background(), std::chrono::seconds(30)),
                             spec);
  }
  return {};
}

}  // namespace nbr::desktopentry
