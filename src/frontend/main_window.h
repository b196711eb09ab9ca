#pragma once

// The program's one main window and every transition of it: hidden to the tray, released
// (destroyed with its webview so the tray-resident program holds no web engine), created again
// on demand, and the page's start-up and engine-start reports. Pages speak for their window by
// name; a name that is no longer current changes nothing. Without a tray the program is never
// left invisible: what would hide the window minimises it instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/window_host.h"

namespace nbr::frontend {

inline constexpr const char* kTrayServiceErrorEvent = "nbr:tray-service-error";

struct MainWindowTimings {
  // How long a new window's page has to report its start-up before a request to show the window
  // shows it anyway: a page that failed its handshake never reports.
  std::chrono::milliseconds handshakeGrace = std::chrono::seconds(8);
};

class MainWindowManager : public std::enable_shared_from_this<MainWindowManager> {
 public:
  MainWindowManager(std::shared_ptr<WindowHost> host, std::string icon, bool releaseEnabled,
                    MainWindowTimings timings = {});

  // Creates the first window.
  void initialise(bool hidden, bool showWhenReady, bool releaseWhenReady);

  // Brings the window forward, creating it when it was released. Returns at once: the work
  // runs on a short background task, so callers on the interface thread never block.
  void showFromTray();
  void showFromTrayNow();
  void hideToTray();
  void hideToTrayForWindow(const std::string& name);
  void completeStartup(const std::string& name, bool releaseEnabled);
  void setReleasePreference(const std::string& name, bool enabled);
  void beginEngineStart(const std::string& name);
  void completeEngineStart(const std::string& name, bool hide);
  bool isEngineStartPending();
  // The window went without being released here (its process ended): the next show creates one.
  void windowLost(const std::string& name);
  void showTrayServiceError(const std::string& text);
  void setBeforeRelease(std::function<void()> callback);
  void setDockIconVisible(std::function<void(bool)> callback);
  // Whether a tray can bring the window back. Without one a hidden or released window comes back
  // minimised, and closing or hiding minimises.
  void setTrayAvailable(bool available);
  // Runs each time the window is minimised for want of a tray (the program tells the user once).
  void setNoTrayNotice(std::function<void()> callback);

  // For automation: the current window, created (hidden, shown when ready) when there is none.
  std::shared_ptr<ManagedWindow> currentOrNewWindow();

 private:
  using Lock = std::unique_lock<std::mutex>;
  void createLocked(bool hidden, bool showWhenReady, bool releaseWhenReady);
  void releaseLocked(Lock& lock, bool closeAfter);
  void hideOnlyLocked(Lock& lock);
  void minimiseLocked(Lock& lock);
  // Shows, restores and focuses the current window; unlocks.
  void showLocked(Lock& lock);
  void didHide(const std::string& name);
  void deliverTrayErrors();
  void handleClosing(const std::weak_ptr<ManagedWindow>& window, shell::ClosingEvent& event);
  // Shows window `generation` if its page still has not reported and a show was asked for.
  void showUnreported(uint64_t generation);
  void showWhenTimeIsUpLocked(std::chrono::milliseconds left);

  std::shared_ptr<WindowHost> host_;
  std::string icon_;
  MainWindowTimings timings_;

  std::mutex mu_;
  bool releaseEnabled_;
  std::function<void()> beforeRelease_;
  std::string engineStartWindow_;
  std::function<void(bool)> dockIconVisible_;
  std::shared_ptr<ManagedWindow> window_;
  uint64_t generation_ = 0;
  bool ready_ = false;
  bool showWhenReady_ = false;
  bool releaseWhenReady_ = false;
  std::chrono::steady_clock::time_point createdAt_;
  bool minimiseWhenReady_ = false;
  // The current window is hidden: created so, or hidden since it was last shown.
  bool hidden_ = false;
  bool trayAvailable_ = true;
  std::function<void()> noTrayNotice_;
  std::vector<std::string> pendingTrayErrors_;
};

}  // namespace nbr::frontend
