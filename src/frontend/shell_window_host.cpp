/*
 * Adapts the resident application to the window interface that the main window's manager works
 * with. Each created shell window is wrapped in an object that forwards every call to it. The
 * application is held weakly: once it is gone, createWindow returns null, and events and
 * background tasks are dropped.
 */
#include "frontend/shell_window_host.h"

namespace nbr::frontend {
namespace {

class ShellWindow : public ManagedWindow {
 public:
  explicit ShellWindow(std::shared_ptr<shell::Window> window) : window_(std::move(window)) {}
  const std::string& name() const override { return window_->name(); }
  void show() override { window_->show(); }
  void hide() override { window_->hide(); }
  void restore() override { window_->restore(); }
  void focus() override { window_->focus(); }
  void close() override { window_->close(); }
  std::shared_ptr<shell::Window> shellWindow() const override { return window_; }

 private:
  // Shared ownership keeps the shell window object valid as long as a wrapper exists.
  std::shared_ptr<shell::Window> window_;
};

}  // namespace

std::shared_ptr<ManagedWindow> ShellWindowHost::createWindow(const shell::WindowOptions& options) {
  auto app = app_.lock();
  if (!app) return nullptr;
  return std::make_shared<ShellWindow>(app->createWindow(options));
}

void ShellWindowHost::emit(const std::string& name, const common::Json& data) {
  if (auto app = app_.lock()) app->emit(name, data);
}

void ShellWindowHost::runInBackground(std::function<void()> task) {
  if (auto app = app_.lock()) app->runInBackground(std::move(task));
}

}  // namespace nbr::frontend
