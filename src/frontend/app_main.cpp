#include "frontend/app_main.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/context.h"
#include "common/log.h"
#include "desktopentry/desktop_entry.h"
#include "frontend/bound_service.h"
#include "frontend/control/support_page_opener.h"
#include "frontend/desktop_notifications.h"
#include "frontend/main_window.h"
#include "frontend/program_methods.h"
#include "frontend/shell_hooks.h"
#include "frontend/tray/system_tray.h"
#include "frontend/tray/tray_service.h"
#include "frontend/window_lifecycle.h"
#include "frontend/window_process_host.h"
#include "shell/resident_application.h"

namespace nbr::frontend {
namespace {

constexpr const char* kAppName = "Nimbarra";
constexpr const char* kUniqueId = "com.harrowfen.nimbarra.v15";
constexpr const char* kStartupHiddenFlag = "--startup-hidden";
// Lets WebKitWebDriver drive the program (tests only); without it no automation is possible.
constexpr const char* kAutomationFlag = "--automation";
// The window process, installed beside this program.
constexpr const char* kWindowProgram = "frontend-window";
constexpr const char* kIconResource = "/nbr/icon/nimbarra.png";
constexpr const char* kQuitPendingTitle = "Nimbarra 正在退出";
constexpr const char* kQuitPendingBody = "正在等待当前服务操作完成，完成后程序将退出";
constexpr const char* kNoTrayNotice = "桌面没有系统托盘，Nimbarra 的窗口关闭或隐藏时会最小化到任务栏，程序继续运行";

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

std::string windowProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kWindowProgram;
  return (self.parent_path() / kWindowProgram).string();
}

// An AppImage start makes the program known to the desktop; a failure is logged and the start
// goes on.
std::string programIcon() {
  g_autoptr(GBytes) icon = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!icon) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(icon, &size));
  return std::string(data, size);
}

void integrateWithDesktop(const std::string& icon) {
  if (icon.empty()) {
    if (const char* a = getenv("APPIMAGE"); a && *a) common::logf("补齐 Linux 桌面图标集成失败: 程序图标缺失");
    return;
  }
  if (auto done = desktopentry::ensureDesktopIntegration(icon); !done)
    common::logf("补齐 Linux 桌面图标集成失败: {}", done.error().text());
}

}  // namespace

common::Result<int> runFrontend(const std::vector<std::string>& args, const appupdate::Resume& resume) {
  bool startupHidden = hasFlag(args, kStartupHiddenFlag);
  bool automation = hasFlag(args, kAutomationFlag);

  // The window process starts first: its libraries and web engine take most of a start, and
  // they load while this process sets up. A second instance ends it unused.
  WindowProcessHost::Options windowOptions;
  windowOptions.program = windowProgram();
  if (automation) windowOptions.args.push_back(kAutomationFlag);
  // A WebDriver session lives in the window process's web engine: ending that process would end
  // the session, so under automation a released window only goes, and its process stays.
  windowOptions.keepProcess = automation;
  std::optional<StartedWindowProcess> earlyWindowProcess;
  if (auto started = StartedWindowProcess::start(windowOptions.program, windowOptions.args))
    earlyWindowProcess.emplace(std::move(*started));
  else
    common::logf("window process: {}", started.error().text());

  auto notices = std::make_shared<NotificationPolicy>();
  auto services = makeServices(resume, automation, notices);
  const std::string icon = programIcon();
  integrateWithDesktop(icon);
  std::shared_ptr<WindowLifecycle> ownLifecycle;
  WindowLifecycle* lifecycle = nullptr;
  for (auto& s : services) {
    if (!lifecycle) lifecycle = s->windowLifecycle();
  }
  if (!lifecycle) {
    ownLifecycle = std::make_shared<WindowLifecycle>();
    lifecycle = ownLifecycle.get();
  }

  // Read by the second-instance callback at call time; written once below, before the loop runs.
  struct Holder {
    std::shared_ptr<MainWindowManager> manager;
    std::weak_ptr<shell::ResidentApplication> app;
    // Says why no window opens while the program waits to quit.
    std::function<void()> explainQuitPending;
  };
  auto holder = std::make_shared<Holder>();

  shell::ResidentOptions options;
  options.name = kAppName;
  options.programName = kAppName;
  options.uniqueId = kUniqueId;
  options.secondInstanceExitCode = 0;
  options.onSecondInstance = [holder] {
    if (auto a = holder->app.lock(); a && a->quitPending()) {
      if (holder->explainQuitPending) holder->explainQuitPending();
      return;
    }
    if (holder->manager) holder->manager->showFromTray();
  };
  auto app = TRY(shell::ResidentApplication::create(std::move(options)));
  holder->app = app;
  if (app->handedOver()) {
    earlyWindowProcess.reset();
    return app->run();
  }

  auto windows = std::make_shared<WindowProcessHost>(app, windowOptions);
  if (earlyWindowProcess) windows->adopt(std::move(*earlyWindowProcess));

  ShellHooks hooks = makeShellHooks(app, windows);
  // End-to-end tests save exports without driving the dialog; only ever with automation on.
  if (const char* folder = getenv("NBR_AUTOMATION_SAVE_DIR"); automation && folder && *folder)
    useAutomationSaveFolder(hooks, folder);
  // Notifications start before the services that send them.
  auto dispatcher = std::make_shared<NotificationDispatcher>();
  app->addService(dispatcher);
  notices->setSink([weak = std::weak_ptr<NotificationDispatcher>(dispatcher)](const DesktopNotification& n) {
    if (auto d = weak.lock()) d->dispatch(n);
  });
  for (auto& s : services) {
    s->installShellHooks(hooks);
    app->addService(s);
  }
  bindProgramMethods(app->bindings(), services, ownLifecycle.get(), hooks, automation);

  auto manager = std::make_shared<MainWindowManager>(windows, std::string(), true);
  holder->manager = manager;
  holder->explainQuitPending = [weak = std::weak_ptr<NotificationDispatcher>(dispatcher)] {
    if (auto d = weak.lock()) d->dispatch({"nbr-quit-pending", kQuitPendingTitle, kQuitPendingBody});
  };
  windows->setWindowLost([weak = std::weak_ptr<MainWindowManager>(manager)](const std::string& name) {
    if (auto m = weak.lock()) m->windowLost(name);
  });
  // Without a tray the window is minimised where it would hide; the user is told why, once.
  manager->setNoTrayNotice(
      [notices] { notices->notifyOnce("no-tray", std::chrono::seconds(0), "no-tray", "Nimbarra", kNoTrayNotice); });
  manager->initialise(startupHidden, false, startupHidden);
  dispatcher->setActivated([weak = std::weak_ptr<MainWindowManager>(manager)] {
    if (auto m = weak.lock()) m->showFromTray();
  });

  lifecycle->setWindowLifecycle(
      [manager] { manager->hideToTray(); },
      [manager](const std::string& name, bool release) { manager->completeStartup(name, release); },
      [manager](const std::string& name, bool enabled) { manager->setReleasePreference(name, enabled); });
  lifecycle->setEngineStartWindowLifecycle(
      [manager](const std::string& name) { manager->beginEngineStart(name); },
      [manager](const std::string& name, bool hide) { manager->completeEngineStart(name, hide); },
      [manager] { return manager->isEngineStartPending(); });

  // The tray: its service item follows the control service; a failed tray action is shown in the
  // window.
  std::shared_ptr<ControlService> control;
  for (auto& s : services) {
    if (!control) control = std::dynamic_pointer_cast<ControlService>(s);
  }
  std::shared_ptr<TrayServiceController> trayController;
  SystemTray tray;
  if (control) {
    std::weak_ptr<ControlService> weakControl = control;
    trayController = std::make_shared<TrayServiceController>(
        [weakControl, notices](const common::ContextPtr& ctx) {
          auto c = weakControl.lock();
          return c ? trayServiceStatus(*c, notices.get(), ctx) : TrayServiceState{};
        },
        [weakControl](const common::ContextPtr& ctx, const std::string& action) -> common::Status {
          auto c = weakControl.lock();
          if (!c) return common::fail("托盘服务动作无效");
          return runTrayServiceAction(*c, ctx, action);
        },
        [weak = std::weak_ptr<MainWindowManager>(manager)](const std::string& action, const common::Error& error) {
          if (auto m = weak.lock()) m->showTrayServiceError(trayFailureText(action, error));
        });
    tray = configureSystemTray(icon, manager, trayController, hooks.quit);
    // Quitting waits for a running service action, which may not be cut short; meanwhile the
    // tray keeps answering and says so.
    app->setQuitHold([weakControl](std::function<void()> done) {
      auto c = weakControl.lock();
      return c && c->quitAfterLifecycleAction(std::move(done));
    });
    app->onQuitPending([tray, explain = holder->explainQuitPending] {
      showQuitPending(*tray.tray);
      explain();
    });
    tray.tray->onWatcherChanged([weak = std::weak_ptr<MainWindowManager>(manager)](bool present) {
      if (auto m = weak.lock()) m->setTrayAvailable(present);
    });
    app->onStarted([tray, trayController] {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (auto started = tray.tray->start(bus); !started) common::logf("{}", started.error().text());
      trayController->start();
    });
    // The support page the daemon asks for opens in the browser, never over a starting engine.
    std::shared_ptr<SupportPageOpener> supportPages;
    if (!control->initErr()) {
      supportPages = std::make_shared<SupportPageOpener>(
          &control->client(),
          SupportPageOpener::Hooks{hooks.openURL, [weak = std::weak_ptr<MainWindowManager>(manager)] {
                                     auto m = weak.lock();
                                     return m && m->isEngineStartPending();
                                   }});
      app->onStarted([supportPages, app = std::weak_ptr<shell::ResidentApplication>(app)] {
        if (auto a = app.lock()) supportPages->start(a->runContext());
      });
    }
    // Stopped in the reverse order of their start.
    app->onShutdown([tray, trayController, supportPages, control] {
      if (supportPages) supportPages->stop();
      trayController->close();
      tray.tray->stop();
    });
  }

  // The window goes first: quitting may wait for a running service action, and a window whose
  // program no longer answers would look frozen meanwhile.
  app->onQuitting([windows] { windows->shutdown(); });

  auto result = app->run();
  // The hooks hold the manager; drop them so nothing outlives the program.
  lifecycle->setWindowLifecycle(nullptr, nullptr, nullptr);
  lifecycle->setEngineStartWindowLifecycle(nullptr, nullptr, nullptr);
  windows->setWindowLost(nullptr);
  dispatcher->setActivated(nullptr);
  tray = {};
  trayController.reset();
  notices->setSink(nullptr);
  windows->shutdown();
  holder->manager.reset();
  return result;
}

}  // namespace nbr::frontend
