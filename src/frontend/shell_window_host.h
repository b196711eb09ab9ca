/*
 * Implements WindowHost on top of a shell application that it refers to but does not own.
 */
#pragma once

// The main-window manager's view of the real desktop shell.

#include <memory>

#include "frontend/window_host.h"
#include "shell/application.h"

namespace nbr::frontend {

class ShellWindowHost : public WindowHost {
 public:
  explicit ShellWindowHost(std::weak_ptr<shell::Application> app) : app_(std::move(app)) {}
  std::shared_ptr<ManagedWindow> createWindow(const shell::WindowOptions& options) override;
  void emit(const std::string& name, const common::Json& data) override;
  void runInBackground(std::function<void()> task) override;

 private:
  // Weak, so this host never keeps the application alive; it can expire and must be locked before
  // use.
  std::weak_ptr<shell::Application> app_;
};

}  // namespace nbr::frontend
