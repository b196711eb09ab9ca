/*
 * Forwards calls from the page to hooks that the window side installs. The hooks come in two
 * groups, each replaced as a whole under one mutex, and a call whose hook is not installed does
 * nothing. Hooks run after the mutex is released, so they may call back into this object or wait
 * on other threads without blocking it.
 */
#include "frontend/window_lifecycle.h"

namespace nbr::frontend {

void WindowLifecycle::setWindowLifecycle(std::function<void()> hideWindowToTray,
                                         std::function<void(const std::string&, bool)> completeWindowStartup,
                                         std::function<void(const std::string&, bool)> setReleaseWebview) {
  // Replacing hooks does not wait for calls in progress: a method that has already copied the old
  // hook still runs it afterwards, so whatever the old hook captured must stay valid that long.
  std::lock_guard lock(windowLifecycleMu_);
  hideWindowToTray_ = std::move(hideWindowToTray);
  completeWindowStartup_ = std::move(completeWindowStartup);
  setReleaseWebview_ = std::move(setReleaseWebview);
}

void WindowLifecycle::setEngineStartWindowLifecycle(
    std::function<void(const std::string&)> beginEngineStartWindow,
    std::function<void(const std::string&, bool)> completeEngineStartWindow,
    std::function<bool()> engineStartWindowPending) {
  std::lock_guard lock(windowLifecycleMu_);
  beginEngineStartWindow_ = std::move(beginEngineStartWindow);
  completeEngineStartWindow_ = std::move(completeEngineStartWindow);
  engineStartWindowPending_ = std::move(engineStartWindowPending);
}

// Each method copies its hook under the lock and calls it after releasing it.
template <typename Hook>
static Hook readHook(std::mutex& mu, const Hook& hook) {
  // The copy for the return value is made before the guard is destroyed, so a setter on another
  // thread cannot change the hook halfway through.
  std::lock_guard lock(mu);
  return hook;
}

void WindowLifecycle::CompleteWindowStartup(const std::string& windowName, bool releaseWebviewOnTray) {
  if (auto hook = readHook(windowLifecycleMu_, completeWindowStartup_)) hook(windowName, releaseWebviewOnTray);
}

void WindowLifecycle::SetReleaseWebviewOnTray(const std::string& windowName, bool enabled) {
  if (auto hook = readHook(windowLifecycleMu_, setReleaseWebview_)) hook(windowName, enabled);
}

void WindowLifecycle::HideWindowToTray() {
  if (auto hook = readHook(windowLifecycleMu_, hideWindowToTray_)) hook();
}

void WindowLifecycle::BeginEngineStartWindow(const std::string& windowName) {
  if (auto hook = readHook(windowLifecycleMu_, beginEngineStartWindow_)) hook(windowName);
}

void WindowLifecycle::CompleteEngineStartWindow(const std::string& windowName, bool hide) {
  if (auto hook = readHook(windowLifecycleMu_, completeEngineStartWindow_)) hook(windowName, hide);
}

bool WindowLifecycle::ClaimAppLaunchStart() {
  bool expected = false;
  // The exchange is atomic: if two pages ask at the same moment, one sees false turn to true and
  // gets the claim, and the other gets false. Nothing resets the flag, so a page that reloads
  // cannot claim again.
  return appLaunchStartClaimed_.compare_exchange_strong(expected, true);
}

bool WindowLifecycle::isEngineStartWindowPending() {
  auto hook = readHook(windowLifecycleMu_, engineStartWindowPending_);
  // With no hook installed, no start counts as pending.
  return hook ? hook() : false;
}

void WindowLifecycle::bindMethods(shell::Bindings& b) {
  using shell::CallInfo;
  // The lambdas capture this object by plain pointer, so it must outlive the bindings. The strings
  // are the names under which the methods are bound, so renaming one also means changing its
  // callers.
  b.bind("CompleteWindowStartup",
         [this](const CallInfo&, std::string name, bool release) { CompleteWindowStartup(name, release); });
  b.bind("SetReleaseWebviewOnTray",
         [this](const CallInfo&, std::string name, bool enabled) { SetReleaseWebviewOnTray(name, enabled); });
  b.bind("HideWindowToTray", [this](const CallInfo&) { HideWindowToTray(); });
  b.bind("BeginEngineStartWindow", [this](const CallInfo&, std::string name) { BeginEngineStartWindow(name); });
  b.bind("CompleteEngineStartWindow",
         [this](const CallInfo&, std::string name, bool hide) { CompleteEngineStartWindow(name, hide); });
  b.bind("SetAutoMinimizeToTray", [this](const CallInfo&, bool enabled) { SetAutoMinimizeToTray(enabled); });
  b.bind("ClaimAppLaunchStart", [this](const CallInfo&) { return ClaimAppLaunchStart(); });
}

}  // namespace nbr::frontend
