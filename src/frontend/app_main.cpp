#include "frontend/app_main.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "common/context.h"
#include "frontend/bound_service.h"
#include "frontend/main_window.h"
#include "frontend/program_methods.h"
#include "frontend/shell_hooks.h"
#include "frontend/shell_window_host.h"
#include "frontend/window_lifecycle.h"
#include "shell/application.h"

namespace nbr::frontend {
namespace {

constexpr const char* kAppName = "Nimbarra";
constexpr const char* kUniqueId = "com.harrowfen.nimbarra.v15";
constexpr const char* kStartupHiddenFlag = "--startup-hidden";
// Lets WebKitWebDriver drive the program (tests only); without it no automation is possible.
constexpr const char* kAutomationFlag = "--automation";
constexpr const char* kUiResourceRoot = "/nbr/ui";
constexpr const char* kIconResource = "/nbr/icon/nimbarra.png";

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

std::string iconBytes() {
  g_autoptr(GBytes) bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

}  // namespace

common::Result<int> runFrontend(const std::vector<std::string>& args) {
  bool startupHidden = hasFlag(args, kStartupHiddenFlag);
  bool automation = hasFlag(args, kAutomationFlag);
  std::string icon = iconBytes();

  auto services = makeServices();
  std::shared_ptr<WindowLifecycle> ownLifecycle;
  WindowLifecycle* lifecycle = nullptr;
  for (auto& s : services) {
    if (!lifecycle) lifecycle = s->windowLifecycle();
  }
  if (!lifecycle) {
    ownLifecycle = std::make_shared<WindowLifecycle>();
    lifecycle = ownLifecycle.get();
  }

  // Read by the second-instance and automation callbacks at call time; written once below,
  // before the loop runs.
  struct Holder {
    std::shared_ptr<MainWindowManager> manager;
  };
  auto holder = std::make_shared<Holder>();

  shell::ApplicationOptions options;
  options.name = kAppName;
  options.description = kAppName;
  options.programName = kAppName;
  options.uniqueId = kUniqueId;
  options.secondInstanceExitCode = 0;
  options.onSecondInstance = [holder] {
    if (holder->manager) holder->manager->showFromTray();
  };
  options.iconPng = icon;
  options.resourceRoot = kUiResourceRoot;
  options.automation = automation;
  options.automationWindow = [holder]() -> std::shared_ptr<shell::Window> {
    if (!holder->manager) return nullptr;
    auto window = holder->manager->currentOrNewWindow();
    return window ? window->shellWindow() : nullptr;
  };
  auto app = TRY(shell::Application::create(std::move(options)));
  if (app->handedOver()) return app->run();

  ShellHooks hooks = makeShellHooks(app);
  for (auto& s : services) {
    s->installShellHooks(hooks);
    app->addService(s);
  }
  bindProgramMethods(app->bindings(), services, ownLifecycle.get(), app, automation);

  auto shutdownCtx = common::Context::withCancel(common::Context::background());
  auto manager = std::make_shared<MainWindowManager>(std::make_shared<ShellWindowHost>(app), icon, true);
  holder->manager = manager;
  manager->initialise(startupHidden, false, startupHidden);

  lifecycle->setWindowLifecycle(
      [manager] { manager->hideToTray(); },
      [manager](const std::string& name, bool release) { manager->completeStartup(name, release); },
      [manager](const std::string& name, bool enabled) { manager->setReleasePreference(name, enabled); });
  lifecycle->setEngineStartWindowLifecycle(
      [manager](const std::string& name) { manager->beginEngineStart(name); },
      [manager](const std::string& name, bool hide) { manager->completeEngineStart(name, hide); },
      [manager] { return manager->isEngineStartPending(); });

  app->onShutdown([shutdownCtx] { shutdownCtx->cancel(); });

  auto result = app->run();
  shutdownCtx->cancel();
  // The hooks hold the manager; drop them so nothing outlives the shell.
  lifecycle->setWindowLifecycle(nullptr, nullptr, nullptr);
  lifecycle->setEngineStartWindowLifecycle(nullptr, nullptr, nullptr);
  holder->manager.reset();
  return result;
}

}  // namespace nbr::frontend
