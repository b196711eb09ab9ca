#pragma once

// Whether this process runs from an AppImage. A program started by an AppImage inherits its
// APPIMAGE variable without being inside it; only a process whose executable lies under APPDIR
// (where the AppImage is mounted) runs from that file.

#include <string>
#include <string_view>

namespace nbr::common {

// `appImage` when it is not empty, `appDir` is not empty and `exe` lies under `appDir`; else empty.
std::string appImageOf(std::string_view appImage, std::string_view appDir, std::string_view exe);

// appImageOf with APPIMAGE, APPDIR (resolved) and /proc/self/exe.
std::string runningAppImage();

}  // namespace nbr::common
