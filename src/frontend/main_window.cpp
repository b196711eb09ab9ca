/*
 * Moves one window through created, ready, hidden, minimised and released states, all under mu_.
 * createLocked starts a new generation and records what should happen once the page is ready;
 * completeStartup then settles those wishes. Hiding and closing end in one of three helpers:
 * release, hide only, or minimise when there is no tray. Methods ending in Locked need mu_ held,
 * and those taking a Lock& unlock it before calling the window, so window calls that come back
 * into the manager do not deadlock.
 */
#include "frontend/main_window.h"

namespace nbr::frontend {
namespace {

constexpr const char* kWindowTitle = "Nimbarra V15";
constexpr int kWidth = 1180, kHeight = 720, kMinWidth = 960, kMinHeight = 600;

}  // namespace

MainWindowManager::MainWindowManager(std::shared_ptr<WindowHost> host, std::string icon, bool releaseEnabled,
                                     MainWindowTimings timings)
    : host_(std::move(host)), icon_(std::move(icon)), timings_(timings), releaseEnabled_(releaseEnabled) {}

void MainWindowManager::initialise(bool hidden, bool showWhenReady, bool releaseWhenReady) {
  std::lock_guard lock(mu_);
  createLocked(hidden, showWhenReady, releaseWhenReady);
}

void MainWindowManager::createLocked(bool hidden, bool showWhenReady, bool releaseWhenReady) {
  // Names run main-1, main-2 and so on, never reused, so a late page report or timer meant for an
  // earlier window can be told apart from the current one.
  ++generation_;
  shell::WindowOptions options;
  options.name = "main-" + std::to_string(generation_);
  options.title = kWindowTitle;
  options.width = kWidth;
  options.height = kHeight;
  options.minWidth = kMinWidth;
  options.minHeight = kMinHeight;
  options.frameless = true;
  options.background[0] = 17;
  options.background[1] = 9;
  options.background[2] = 10;
  options.background[3] = 255;
  // Only the marker goes into the path; the texts stay queued until deliverTrayErrors finds the
  // page ready.
  options.startPath = pendingTrayErrors_.empty() ? "/" : "/?nbr-tray-error=1";
  options.hidden = hidden;
  options.iconPng = icon_;
  // The hook finds its window through a slot filled right after creation: the closing event
  // cannot arrive before the interface thread has built the window, which is later.
  auto slot = std::make_shared<std::weak_ptr<ManagedWindow>>();
  // Both captures are weak in effect: the hook neither keeps the manager alive nor makes the
  // window own itself through the slot.
  options.closingHook = [weak = weak_from_this(), slot](shell::ClosingEvent& event) {
    if (auto self = weak.lock()) self->handleClosing(*slot, event);
  };
  window_ = host_->createWindow(options);
  *slot = window_;
  createdAt_ = std::chrono::steady_clock::now();
  ready_ = false;
  showWhenReady_ = showWhenReady;
  releaseWhenReady_ = releaseWhenReady;
  minimiseWhenReady_ = false;
  hidden_ = hidden;
}

void MainWindowManager::releaseLocked(Lock& lock, bool closeAfter) {
  // Taking window_ out under the lock makes the window no longer current before anything else
  // happens. The closing event that close() may raise then fails the identity test in
  // handleClosing and is let through uncancelled. Callers must have checked that window_ is set.
  auto window = std::move(window_);
  auto beforeRelease = beforeRelease_;
  window_.reset();
  ready_ = false;
  showWhenReady_ = false;
  releaseWhenReady_ = false;
  lock.unlock();
  window->hide();
  didHide(window->name());
  if (beforeRelease) beforeRelease();
  if (closeAfter) window->close();
}

void MainWindowManager::hideOnlyLocked(Lock& lock) {
  auto window = window_;
  hidden_ = true;
  lock.unlock();
  window->hide();
  didHide(window->name());
}

void MainWindowManager::minimiseLocked(Lock& lock) {
  auto window = window_;
  auto notice = noTrayNotice_;
  hidden_ = false;
  // This callback runs with mu_ held, here and elsewhere, so it must not call back into the
  // manager.
  if (dockIconVisible_) dockIconVisible_(true);
  lock.unlock();
  window->minimise();
  window->show();
  if (notice) notice();
}

void MainWindowManager::didHide(const std::string& name) {
  std::lock_guard lock(mu_);
  // The lock was dropped before this call, so another window may be current by now. If main-1 was
  // hidden while main-2 took its place, the dock icon is left to main-2.
  if (!window_ || window_->name() == name) {
    if (dockIconVisible_) dockIconVisible_(false);
  }
  if (engineStartWindow_ == name) engineStartWindow_.clear();
}

void MainWindowManager::showFromTray() {
  host_->runInBackground([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->showFromTrayNow();
  });
}

void MainWindowManager::showFromTrayNow() {
  Lock lock(mu_);
  if (dockIconVisible_) dockIconVisible_(true);
  if (window_ && ready_) {
    showLocked(lock);
    deliverTrayErrors();
    return;
  }
  if (window_) {
    // An explicit request to show overrides an earlier wish to come up minimised.
    showWhenReady_ = true;
    minimiseWhenReady_ = false;
    // A page that has not reported by now may never do so: the window is shown anyway, now or
    // when its page's time is up.
    auto waited = std::chrono::steady_clock::now() - createdAt_;
    // With a grace of 8 s, a request 3 s after creation sets a timer for the remaining 5 s, while
    // one after 9 s shows the window at once. Rounding up keeps the timer from firing early.
    if (waited < timings_.handshakeGrace) {
      showWhenTimeIsUpLocked(std::chrono::ceil<std::chrono::milliseconds>(timings_.handshakeGrace - waited));
      return;
    }
    showLocked(lock);
    return;
  }
  createLocked(true, true, false);
  showWhenTimeIsUpLocked(timings_.handshakeGrace);
}

void MainWindowManager::showWhenTimeIsUpLocked(std::chrono::milliseconds left) {
  host_->runAfter(left, [weak = weak_from_this(), generation = generation_] {
    if (auto self = weak.lock()) self->showUnreported(generation);
  });
}

void MainWindowManager::showUnreported(uint64_t generation) {
  Lock lock(mu_);
  // The timer does nothing if its window was replaced or lost, if the page has reported meanwhile
  // and completeStartup has dealt with it, or if no show is wanted any more.
  if (!window_ || generation != generation_ || ready_ || !showWhenReady_) return;
  showLocked(lock);
}

void MainWindowManager::showLocked(Lock& lock) {
  auto window = window_;
  hidden_ = false;
  lock.unlock();
  window->restore();
  window->show();
  window->focus();
}

std::shared_ptr<ManagedWindow> MainWindowManager::currentOrNewWindow() {
  std::lock_guard lock(mu_);
  if (!window_) createLocked(true, true, false);
  return window_;
}

void MainWindowManager::hideToTray() { hideToTrayForWindow(""); }

void MainWindowManager::hideToTrayForWindow(const std::string& name) {
  Lock lock(mu_);
  if (!window_) return;
  // An empty name hides unconditionally. A named request counts only while that window is current
  // and its engine start is still pending.
  if (!name.empty() && (name != window_->name() || name != engineStartWindow_)) return;
  if (!trayAvailable_) {
    // Minimising does not pass through didHide, which clears this mark on the other two paths.
    if (!name.empty()) engineStartWindow_.clear();
    minimiseLocked(lock);
    return;
  }
  if (releaseEnabled_) {
    releaseLocked(lock, true);
  } else {
    hideOnlyLocked(lock);
  }
}

void MainWindowManager::handleClosing(const std::weak_ptr<ManagedWindow>& closing, shell::ClosingEvent& event) {
  Lock lock(mu_);
  auto window = closing.lock();
  // A window already released or replaced is not cancelled here, so its close goes ahead.
  if (!window || window != window_) return;
  if (!trayAvailable_) {
    event.cancel();
    minimiseLocked(lock);
    return;
  }
  if (releaseEnabled_) {
    releaseLocked(lock, false);  // the close goes on and destroys the window
    return;
  }
  event.cancel();
  hideOnlyLocked(lock);
}

void MainWindowManager::completeStartup(const std::string& name, bool releaseEnabled) {
  Lock lock(mu_);
  // Only the first report of the current window counts; a repeat finds ready_ set and changes
  // nothing.
  if (!window_ || window_->name() != name || ready_) return;
  releaseEnabled_ = releaseEnabled;
  ready_ = true;
  bool release = releaseWhenReady_;
  bool show = showWhenReady_;
  bool minimise = minimiseWhenReady_;
  releaseWhenReady_ = false;
  minimiseWhenReady_ = false;
  // Without a tray a window that would stay hidden or be released could never be found again.
  if ((show && minimise) || (!trayAvailable_ && hidden_ && !show)) {
    minimiseLocked(lock);
    deliverTrayErrors();
    return;
  }
  // A wish to show wins over a wish to release. Queued tray errors are kept for the next window on
  // this path.
  if (releaseEnabled && release && !show) {
    releaseLocked(lock, true);
    return;
  }
  if (show) hidden_ = false;
  if (show && dockIconVisible_) dockIconVisible_(true);
  auto window = window_;
  lock.unlock();
  if (show) {
    window->restore();
    window->show();
    window->focus();
  } else if (release) {
    // Release was asked for but the preference forbids it, so the window stays hidden and only the
    // bookkeeping of a hide is done.
    didHide(window->name());
  }
  deliverTrayErrors();
}

void MainWindowManager::setReleasePreference(const std::string& name, bool enabled) {
  std::lock_guard lock(mu_);
  if (window_ && window_->name() == name) releaseEnabled_ = enabled;
}

void MainWindowManager::beginEngineStart(const std::string& name) {
  std::lock_guard lock(mu_);
  if (window_ && window_->name() == name) engineStartWindow_ = name;
}

void MainWindowManager::completeEngineStart(const std::string& name, bool hide) {
  if (name.empty()) return;
  if (hide) {
    hideToTrayForWindow(name);
    return;
  }
  std::lock_guard lock(mu_);
  if (engineStartWindow_ == name) engineStartWindow_.clear();
}

bool MainWindowManager::isEngineStartPending() {
  std::lock_guard lock(mu_);
  return !engineStartWindow_.empty();
}

void MainWindowManager::windowLost(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!window_ || window_->name() != name) return;
  window_.reset();
  ready_ = false;
  showWhenReady_ = false;
  releaseWhenReady_ = false;
  if (engineStartWindow_ == name) engineStartWindow_.clear();
}

void MainWindowManager::showTrayServiceError(const std::string& text) {
  {
    // Queued before the show, so a window created by it already gets the marked start path. The
    // scope ends the lock first.
    std::lock_guard lock(mu_);
    pendingTrayErrors_.push_back(text);
  }
  showFromTray();
}

void MainWindowManager::deliverTrayErrors() {
  std::vector<std::string> errors;
  {
    std::lock_guard lock(mu_);
    if (!window_ || !ready_) return;
    // Swapping under the lock hands each text to one caller only, and emitting happens after
    // unlocking.
    errors.swap(pendingTrayErrors_);
  }
  for (const auto& text : errors) host_->emit(kTrayServiceErrorEvent, common::Json(text));
}

void MainWindowManager::setBeforeRelease(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  beforeRelease_ = std::move(callback);
}

void MainWindowManager::setTrayAvailable(bool available) {
  Lock lock(mu_);
  if (trayAvailable_ == available) return;
  trayAvailable_ = available;
  if (available) return;
  if (!window_) {
    createLocked(true, true, false);
    // Must follow createLocked, which resets this flag. Together with showWhenReady it makes
    // completeStartup minimise the new window.
    minimiseWhenReady_ = true;
  } else if (ready_ && hidden_) {
    minimiseLocked(lock);
  }
  // A window still starting is shown minimised when it is ready.
}

void MainWindowManager::setNoTrayNotice(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  noTrayNotice_ = std::move(callback);
}

void MainWindowManager::setDockIconVisible(std::function<void(bool)> callback) {
  std::lock_guard lock(mu_);
  dockIconVisible_ = std::move(callback);
}

}  // namespace nbr::frontend
