// nbr-backend-probe: the desktop program's control service as the program builds it (real service
// manager, real session-only daemon through pkexec, real control client), without a window, for
// the system scenarios. Prints one line per step.
//
//   nbr-backend-probe STEP...
//
// Steps, run in order on one control service:
//   startup             the program's start-up; waits for the backend handoff to end
//                       -> "handoff: completed" | "handoff: failed: MESSAGE"
//   status              -> "status: CONNECTION VERSION ENGINE SERVICE-STATE"
//   install|uninstall|reset|restart   the bound maintenance method -> "METHOD: RESULT-JSON"
//   stop-and-quit       -> "stop-and-quit: RESULT-JSON", then "quit-after-ms: N" once the program
//                       would quit
//   shutdown            the program's quit
// Events the page would receive are printed as "event: NAME JSON".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/control/control_service.h"
#include "shell/bindings.h"

using namespace nbr;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::vector<std::string> steps(argv + 1, argv + argc);
  const std::vector<std::string> known = {"startup", "status",  "install",  "uninstall",
                                          "reset",   "restart", "shutdown", "stop-and-quit"};
  for (const auto& s : steps) {
    if (std::find(known.begin(), known.end(), s) == known.end()) {
      std::fprintf(stderr,
                   "usage: nbr-backend-probe startup|status|install|uninstall|reset|restart|"
                   "stop-and-quit|shutdown...\n");
      return 2;
    }
  }
  auto service = frontend::ControlService::NewControlService();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> quitAt;
  frontend::ShellHooks hooks;
  hooks.emit = [&](const std::string& name, const common::Json& value) {
    if (name == "nbr:logs" || name == "nbr:connections") return;
    std::printf("event: %s %s\n", name.c_str(), common::encode(value).c_str());
    std::fflush(stdout);
  };
  hooks.quit = [&] {
    std::lock_guard l(mu);
    quitAt = Clock::now();
    cv.notify_all();
  };
  service->installShellHooks(hooks);
  shell::Bindings bindings;
  service->bindMethods(bindings);
  shell::CallInfo call{"main", common::Context::background()};
  auto run = common::Context::withCancel(common::Context::background());

  int status = 0;
  auto callMethod = [&](const std::string& step, const std::string& method, common::Json args) {
    auto r = bindings.call(method, call, args);
    std::printf("%s: %s\n", step.c_str(), r ? common::encode(*r).c_str() : ("refused: " + r.error().text()).c_str());
    if (!r || !(*r)["success"].get<bool>()) status = 1;
  };
  for (const auto& step : steps) {
    if (step == "startup") {
      if (auto started = service->serviceStartup(run); !started) {
        std::printf("startup: error: %s\n", started.error().text().c_str());
        return 1;
      }
      // The handoff ends within its own deadlines (30 s starts, 600 s installs).
      while (service->handoff().running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto op = service->handoff().operation();
      auto [running, message] = service->handoff().runningAndMessage();
      if (op.phase == "completed") {
        std::printf("handoff: completed\n");
      } else {
        std::printf("handoff: failed: %s\n", message.c_str());
        status = 1;
      }
    } else if (step == "status") {
      auto v = service->GetStatus("auto");
      std::printf("status: %s %s %s %s\n", v.Connection.c_str(),
                  v.DaemonVersion.empty() ? "-" : v.DaemonVersion.c_str(), v.Engine.empty() ? "-" : v.Engine.c_str(),
                  v.ServiceState.c_str());
    } else if (step == "install") {
      callMethod(step, "InstallService", common::Json::array({common::Json{{"linuxLocationMode", "auto"}}}));
    } else if (step == "uninstall") {
      callMethod(step, "UninstallService", common::Json::array());
    } else if (step == "reset") {
      callMethod(step, "ResetServiceInstallation", common::Json::array());
    } else if (step == "restart") {
      callMethod(step, "RestartService", common::Json::array());
    } else if (step == "stop-and-quit") {
      callMethod(step, "StopServiceAndQuit", common::Json::array());
      const auto answered = Clock::now();
      std::unique_lock l(mu);
      if (cv.wait_for(l, std::chrono::seconds(5), [&] { return quitAt.has_value(); })) {
        std::printf(
            "quit-after-ms: %lld\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*quitAt - answered).count()));
      } else {
        std::printf("quit-after-ms: never\n");
        status = 1;
      }
    } else if (step == "shutdown") {
      run->cancel();
      service->serviceShutdown();
      std::printf("shutdown: done\n");
    }
    std::fflush(stdout);
  }
  return status;
}
