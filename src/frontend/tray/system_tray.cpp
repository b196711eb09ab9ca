/*
 * Builds the tray menu and its icon file and connects three parties: the tray item, the service
 * controller and the click gate. Menu clicks go to the window manager, to the controller or to the
 * quit callback. State flows the other way: the controller's update hook posts each state to the
 * interface thread, where it is applied to the start and stop items. The callbacks hold weak
 * pointers, so the returned tray and gate live only as long as their owner keeps them.
 */
#include "frontend/tray/system_tray.h"

#include <cstdlib>

#include "common/files.h"
#include "common/log.h"
#include "shell/ui_thread.h"

namespace nbr::frontend {

namespace {

constexpr const char* kIconName = "com.harrowfen.nimbarra";

// Hosts look an icon up by name; a private theme folder in the runtime directory keeps the
// resident program from decoding the PNG itself.
std::string writeIconTheme(std::string_view icon) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // An empty result means no theme path; the tray is still built and keeps the icon name alone.
  if (!runtime || !*runtime || icon.empty()) return {};
  std::string root = common::joinPath(runtime, "nimbarra-tray");
  std::string dir = common::joinPath(root, "hicolor/512x512/apps");
  if (auto made = common::makeDirs(dir, 0700); !made) {
    common::logf("托盘: 图标目录: {}", made.error().text());
    return {};
  }
  std::string path = common::joinPath(dir, std::string(kIconName) + ".png");
  // An icon already there with the same bytes is left alone, so a normal restart writes nothing.
  if (auto old = common::readFileLimited(path, icon.size() + 1); old && *old == icon) return root;
  if (auto written = common::replaceFileAtomically(path, icon, 0600); !written) {
    common::logf("托盘: 图标: {}", written.error().text());
    return {};
  }
  // The theme root is returned, not the folder holding the PNG, because the host itself appends
  // the hicolor/size/apps part when it looks the name up.
  return root;
}

}  // namespace

// Exactly one of the two items is visible when the action is "start" or "stop"; any other action
// hides both. For action "stop" with enabled false, the stop item shows the state's label greyed
// out, while the start item is hidden and returns to its default text.
void updateTrayServiceItems(StatusNotifierTray& tray, const TrayServiceState& state) {
  bool start = state.action == "start";
  bool stop = state.action == "stop";
  tray.setItem(kTrayStart, start ? state.label : "启动服务", state.enabled && start, start);
  tray.setItem(kTrayStop, stop ? state.label : "停止服务", state.enabled && stop, stop);
}

void showQuitPending(StatusNotifierTray& tray) {
  tray.setItem(kTrayOpen, "打开 Nimbarra", false, true);
  tray.setItem(kTrayHide, "隐藏到托盘", false, true);
  tray.setItem(kTrayQuit, kTrayQuitPendingLabel, false, true);
}

std::string trayFailureText(const std::string& action, const common::Error& error) {
  return std::string(action == "stop" ? "停止服务失败" : "启动服务失败") + "：" + error.text();
}

SystemTray configureSystemTray(std::string_view icon, std::shared_ptr<MainWindowManager> manager,
                               const std::shared_ptr<TrayServiceController>& controller, std::function<void()> quit) {
  std::weak_ptr<MainWindowManager> weakManager = manager;
  // The controller stores the update hook set below, so a shared pointer to itself in there would
  // be a cycle that kept it alive for good.
  std::weak_ptr<TrayServiceController> weakController = controller;
  auto activate = [weakController](const char* action) {
    return [weakController, action] {
      if (auto c = weakController.lock()) c->activate(action);
    };
  };
  std::vector<TrayMenuItem> items = {
      {kTrayOpen, "打开 Nimbarra", true, true, false,
       [weakManager] {
         if (auto m = weakManager.lock()) m->showFromTray();
       }},
      {kTrayHide, "隐藏到托盘", true, true, false,
       [weakManager] {
         if (auto m = weakManager.lock()) m->hideToTrayForWindow("");
       }},
      {kTrayServiceSeparator, "", true, true, true, nullptr},
      {kTrayStart, "启动服务", false, true, false, activate("start")},
      {kTrayStop, "停止服务", false, false, false, activate("stop")},
      {kTrayQuitSeparator, "", true, true, true, nullptr},
      {kTrayQuit, "退出 UI", true, true, false, std::move(quit)},
  };
  StatusNotifierTray::Options options;
  options.title = "Nimbarra V15";
  options.tooltip = "Nimbarra V15";
  options.iconName = kIconName;
  options.iconThemePath = writeIconTheme(icon);
  SystemTray out;
  out.tray = std::make_shared<StatusNotifierTray>(std::move(options), std::move(items));

  std::weak_ptr<StatusNotifierTray> weakTray = out.tray;
  controller->setUpdate([weakTray, weakController](const TrayServiceState& state) {
    // The hook may run on the refresh or action thread, while the tray belongs to the interface
    // thread. Both pointers are locked only when the posted task runs, since the tray may be gone
    // or the controller closed by then.
    shell::postToUi([weakTray, weakController, state] {
      auto tray = weakTray.lock();
      auto c = weakController.lock();
      if (tray && c && !c->closed()) updateTrayServiceItems(*tray, state);
    });
  });
  if (manager) manager->setBeforeRelease([] {});

  out.gate = std::make_shared<TrayClickGate>([weakManager] {
    if (auto m = weakManager.lock()) m->showFromTray();
  });
  std::weak_ptr<TrayClickGate> weakGate = out.gate;
  out.tray->onActivate([weakGate] {
    if (auto g = weakGate.lock()) g->click();
  });
  out.tray->onMenuOpened([weakGate] {
    if (auto g = weakGate.lock()) g->menuOpened();
  });
  return out;
}

}  // namespace nbr::frontend
