#pragma once

// Everything the program binds for its pages, in one place, so that the program and the test
// that holds the bindings against bridge/methods.json see the same table.

#include <memory>
#include <vector>

#include "appupdate/helper.h"
#include "frontend/bound_service.h"
#include "frontend/control/seams.h"
#include "frontend/shell_hooks.h"
#include "shell/bindings.h"

namespace nbr::frontend {

// The services the page talks to, in start-up order.
std::vector<std::shared_ptr<BoundService>> makeServices(const appupdate::Resume& updateResume = {},
                                                        bool automation = false,
                                                        std::shared_ptr<EngineNotifier> notifier = nullptr);

// Binds the services' methods, `ownLifecycle`'s when the program keeps its own window lifecycle
// (no service forwards one), and quitting (the window's own methods are bound in the window
// process). `automation` adds the methods end-to-end tests drive the program with; it is set only
// by the program's test flag.
void bindProgramMethods(shell::Bindings& bindings, const std::vector<std::shared_ptr<BoundService>>& services,
                        WindowLifecycle* ownLifecycle, const ShellHooks& hooks, bool automation);

}  // namespace nbr::frontend
