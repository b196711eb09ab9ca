#pragma once

// The tray as the program uses it: the menu, its service item kept by the controller, the
// primary-click gate and the failure text shown in the main window.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string_view>

#include "frontend/main_window.h"
#include "frontend/tray/status_notifier.h"
#include "frontend/tray/tray_controller.h"

namespace nbr::frontend {

enum TrayItemId : int {
  kTrayOpen = 1,
  kTrayHide = 2,
  kTrayServiceSeparator = 3,
  kTrayStart = 4,
  kTrayStop = 5,
  kTrayQuitSeparator = 6,
  kTrayQuit = 7,
};

struct SystemTray {
  std::shared_ptr<StatusNotifierTray> tray;
  std::shared_ptr<TrayClickGate> gate;
};

// Applies a state to the two service items.
void updateTrayServiceItems(StatusNotifierTray& tray, const TrayServiceState& state);

// The program quits once a running service action ends: the menu says so, and offers nothing
// that would not happen.
void showQuitPending(StatusNotifierTray& tray);
inline constexpr const char* kTrayQuitPendingLabel = "服务操作完成后退出…";

// The failure text queued in the main window for a tray-started action.
std::string trayFailureText(const std::string& action, const common::Error& error);

// Builds the menu and the item, writes the icon where the host can find it, and wires the
// controller (its updates go to the interface thread). Call on the interface thread, then start
// the tray on a bus.
SystemTray configureSystemTray(std::string_view icon, std::shared_ptr<MainWindowManager> manager,
                               const std::shared_ptr<TrayServiceController>& controller, std::function<void()> quit);

}  // namespace nbr::frontend
