#pragma once

// Plain lines on standard error: "2006/01/02 15:04:05 message". Never pass secrets here.

#include <fmt/format.h>

#include <string_view>

namespace nbr::common {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nbr::common
