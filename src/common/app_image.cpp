/*
 * Tells whether the running executable lies inside a mounted AppImage, by comparing cleaned paths
 * as text.
 */
#include "common/app_image.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"

namespace nbr::common {

std::string appImageOf(std::string_view appImage, std::string_view appDir, std::string_view exe) {
  if (appImage.empty() || appDir.empty() || exe.empty()) return {};
  std::string dir = cleanPath(appDir);
  // The slash ends the match at a directory boundary: without it "/mnt/app" would also match
  // "/mnt/app2/bin".
  if (!dir.ends_with('/')) dir += '/';
  if (!cleanPath(exe).starts_with(dir)) return {};
  return std::string(appImage);
}

std::string runningAppImage() {
  const char* image = std::getenv("APPIMAGE");
  const char* dir = std::getenv("APPDIR");
  if (!image || !*image || !dir || !*dir) return {};
  char resolved[PATH_MAX];
  if (!realpath(dir, resolved)) return {};
  char exe[PATH_MAX];
  // readlink writes no terminating zero, so the returned count sets the length of the view.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return appImageOf(image, resolved, std::string_view(exe, static_cast<size_t>(n)));
}

}  // namespace nbr::common
