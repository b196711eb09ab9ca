#include "frontend/program_methods.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "frontend/control/control_service.h"
#include "shell/shell_methods.h"

namespace nbr::frontend {

std::vector<std::shared_ptr<BoundService>> makeServices() { return {ControlService::NewControlService()}; }

void bindProgramMethods(shell::Bindings& b, const std::vector<std::shared_ptr<BoundService>>& services,
                        WindowLifecycle* ownLifecycle, const std::weak_ptr<shell::Application>& app, bool automation) {
  for (const auto& s : services) s->bindMethods(b);
  if (ownLifecycle) ownLifecycle->bindMethods(b);
  shell::bindShellMethods(b, app);
  if (!automation) return;
  // Lets end-to-end tests send an event through the real event bridge.
  b.bind("AutomationEmit", [app](const shell::CallInfo&, std::string name, common::Json data) {
    if (auto a = app.lock()) a->emit(name, data);
  });
  // A call that runs until it is cancelled (or the time passes), to test cancellation.
  b.bind("AutomationWait", [](const shell::CallInfo& call, uint32_t milliseconds) -> common::Status {
    if (call.ctx->waitFor(std::chrono::milliseconds(milliseconds))) return common::fail(*call.ctx->err());
    return {};
  });
}

}  // namespace nbr::frontend
