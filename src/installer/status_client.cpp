#include "installer/run_installer.h"

namespace nbr::installer {

// FIXME: wire the control client's handshake in here; until then every query reports offline,
// so a fresh install cannot pass its readiness wait.
linuxhelper::StatusClientFactory controlStatusClient() {
  return [](const std::string&, const std::string&, std::chrono::milliseconds) -> readiness::StatusFunc {
    return [](const common::ContextPtr&, const std::string&) {
      readiness::StatusView view;
      view.message = "控制客户端尚未接入";
      return view;
    };
  };
}

}  // namespace nbr::installer
