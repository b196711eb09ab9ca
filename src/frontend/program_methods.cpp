#include "frontend/program_methods.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/version.h"
#include "frontend/control/control_service.h"
#include "frontend/update_modes.h"
#include "shell/bridge_protocol.h"

namespace nbr::frontend {

std::vector<std::shared_ptr<BoundService>> makeServices(const appupdate::Resume& updateResume, bool automation,
                                                        std::shared_ptr<EngineNotifier> notifier) {
  ControlServiceParts parts;
  parts.updateResume = updateResume;
  parts.notifier = std::move(notifier);
  if (automation) {
    parts.newUpdater = []() -> common::Result<std::shared_ptr<appupdate::Manager>> {
      auto m = TRY(appupdate::NewManager(kProductVersion));
      useTestUpdateServer(*m);
      return m;
    };
  }
  ControlDeadlines deadlines;
  // End-to-end tests run the program's long waits in a fraction of their time; only ever with
  // automation on.
  if (const char* scale = getenv(shell::kAutomationTimeScaleVariable); automation && scale && *scale) {
    double factor = std::strtod(scale, nullptr);
    if (factor > 0 && factor <= 1) deadlines = scaled(deadlines, factor);
  }
  return {ControlService::NewControlService(std::move(parts), deadlines)};
}

void bindProgramMethods(shell::Bindings& b, const std::vector<std::shared_ptr<BoundService>>& services,
                        WindowLifecycle* ownLifecycle, const ShellHooks& hooks, bool automation) {
  for (const auto& s : services) s->bindMethods(b);
  if (ownLifecycle) ownLifecycle->bindMethods(b);
  b.bind("ApplicationQuit", [quit = hooks.quit](const shell::CallInfo&) {
    if (quit) quit();
  });
  if (!automation) return;
  // Lets end-to-end tests send an event through the real event bridge.
  b.bind("AutomationEmit", [emit = hooks.emit](const shell::CallInfo&, std::string name, common::Json data) {
    if (emit) emit(name, data);
  });
  // A call that runs until it is cancelled (or the time passes), to test cancellation.
  b.bind("AutomationWait", [](const shell::CallInfo& call, uint32_t milliseconds) -> common::Status {
    // Tests wait for this line to know the call is in flight.
    common::logf("automation: a call waits up to {} ms", milliseconds);
    if (call.ctx->waitFor(std::chrono::milliseconds(milliseconds))) return common::fail(*call.ctx->err());
    return {};
  });
}

}  // namespace nbr::frontend
