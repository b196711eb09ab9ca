#pragma once
#include "common/error_codes.h"

// The answer of every daemon method when the control client could not be configured (no
// descriptor or token path could be found): nothing is contacted.

namespace nbr::frontend {

inline constexpr const char* kPathsUnavailableCode = errc::PlatformPathsUnavailable;
inline constexpr const char* kPathsUnavailableMessage = "无法定位控制服务目录";

// Fills the `ok`, `errorCode` and `message` of a daemon result record.
template <typename R>
R pathsUnavailable() {
  R result;
  result.ok = false;
  result.errorCode = kPathsUnavailableCode;
  result.message = kPathsUnavailableMessage;
  return result;
}

}  // namespace nbr::frontend
