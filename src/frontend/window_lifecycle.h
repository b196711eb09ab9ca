#pragma once

// The page's side of the main-window lifecycle: the bound methods through which the page
// reports start-up, its release preference and engine starts, and the hooks they forward to.
// The control service owns one of these; until it exists the program binds it directly.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "shell/bindings.h"

namespace nbr::frontend {

class WindowLifecycle {
 public:
  void setWindowLifecycle(std::function<void()> hideWindowToTray,
                          std::function<void(const std::string&, bool)> completeWindowStartup,
                          std::function<void(const std::string&, bool)> setReleaseWebview);
  void setEngineStartWindowLifecycle(std::function<void(const std::string&)> beginEngineStartWindow,
                                     std::function<void(const std::string&, bool)> completeEngineStartWindow,
                                     std::function<bool()> engineStartWindowPending);

  // Bound methods.
  void CompleteWindowStartup(const std::string& windowName, bool releaseWebviewOnTray);
  void SetReleaseWebviewOnTray(const std::string& windowName, bool enabled);
  void HideWindowToTray();
  void BeginEngineStartWindow(const std::string& windowName);
  void CompleteEngineStartWindow(const std::string& windowName, bool hide);
  void SetAutoMinimizeToTray(bool enabled) { autoMinimizeToTray_ = enabled; }
  // True only for the first call in the process.
  bool ClaimAppLaunchStart();

  bool isEngineStartWindowPending();
  bool autoMinimizeToTray() const { return autoMinimizeToTray_; }

  // Binds the methods above under their own names.
  void bindMethods(shell::Bindings& bindings);

 private:
  std::mutex windowLifecycleMu_;
  std::function<void()> hideWindowToTray_;
  std::function<void(const std::string&, bool)> completeWindowStartup_;
  std::function<void(const std::string&, bool)> setReleaseWebview_;
  std::function<void(const std::string&)> beginEngineStartWindow_;
  std::function<void(const std::string&, bool)> completeEngineStartWindow_;
  std::function<bool()> engineStartWindowPending_;
  std::atomic<bool> autoMinimizeToTray_{true};
  std::atomic<bool> appLaunchStartClaimed_{false};
};

}  // namespace nbr::frontend
