#pragma once

#include <string>

namespace nbr::frontend {

// What the tray's service item shows.
struct TrayServiceState {
  std::string label = "启动服务";
  std::string action = "start";  // "start" or "stop": which item is visible and what it does
  bool enabled = false;

  bool operator==(const TrayServiceState&) const = default;
};

}  // namespace nbr::frontend
