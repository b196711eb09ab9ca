#pragma once

// A service whose methods the page calls (the control service is one). The program registers
// it with the shell: its start-up and shutdown run with the loop, its methods are bound by
// name, and it receives the desktop hooks.

#include "frontend/shell_hooks.h"
#include "frontend/window_lifecycle.h"
#include "shell/bindings.h"
#include "shell/service.h"

namespace nbr::frontend {

class BoundService : public shell::Service {
 public:
  virtual void bindMethods(shell::Bindings& bindings) = 0;
  virtual void installShellHooks(const ShellHooks& hooks) = 0;
  // The window lifecycle the service forwards to; null when it keeps none.
  virtual WindowLifecycle* windowLifecycle() { return nullptr; }
};

}  // namespace nbr::frontend
