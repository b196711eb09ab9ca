#pragma once

// What the main-window manager needs from the desktop shell. The program uses the window
// process (window_process_host.h); tests use a recording fake.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "shell/window.h"

namespace nbr::shell {
class Window;
}

namespace nbr::frontend {

class ManagedWindow {
 public:
  virtual ~ManagedWindow() = default;
  virtual const std::string& name() const = 0;
  // These may wait for the interface thread; never call them while holding a lock the
  // interface thread could want.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void restore() = 0;
  virtual void minimise() = 0;
  virtual void focus() = 0;
  virtual void close() = 0;
  // The shell's window behind the handle (null in tests).
  virtual std::shared_ptr<shell::Window> shellWindow() const { return nullptr; }
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Never waits for the interface thread (callers hold their lock).
  virtual std::shared_ptr<ManagedWindow> createWindow(const shell::WindowOptions& options) = 0;
  virtual void emit(const std::string& name, const common::Json& data) = 0;
  virtual void runInBackground(std::function<void()> task) = 0;
  // Runs `task` in the background after `delay` (dropped when the program quits first).
  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace nbr::frontend
