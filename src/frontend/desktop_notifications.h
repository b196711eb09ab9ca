#pragma once

// Desktop notifications: what the program tells the user while its window is hidden, how often,
// and their delivery over org.freedesktop.Notifications (GDBus, so the resident program stays
// free of GTK). A click on a notification brings the window forward.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frontend/control/seams.h"
#include "shell/service.h"

namespace nbr::frontend {

struct DesktopNotification {
  std::string id;
  std::string title;
  std::string body;
};

// prefix + "-" + the first 8 bytes of the text's SHA-256 in lower-case hex.
std::string notificationKey(std::string_view prefix, std::string_view text);
// The title's part for a failed component.
std::string failedComponentText(std::string_view component);

// Decides what to say and suppresses repeats; hands the rest to the sink (the dispatcher).
class NotificationPolicy : public EngineNotifier {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const DesktopNotification&)>;
  static constexpr std::chrono::seconds kFailureWindow{300};
  // Distinct notices remembered for suppressing repeats; past it the oldest is forgotten.
  static constexpr size_t kMaxKept = 256;

  explicit NotificationPolicy(Clock clock = {});

  // Until a sink is set nothing is sent and nothing is remembered.
  void setSink(Sink sink);

  // window 0: once per process; positive: again once that much time has passed.
  void notifyOnce(const std::string& key, std::chrono::seconds window, const std::string& id, const std::string& title,
                  const std::string& body);
  void notifyApplicationUpdate(bool success, bool available, const std::string& latestVersion, bool automatic) override;

  void notifyEngineFailure(const std::string& component, const std::string& code, const std::string& message) override;
  void notifyDNSDriverWarning(const backendclient::ConnectionView& view) override;
  void notifyEngineOperation(const backendclient::OperationResult& result) override;

 private:
  Clock clock_;
  std::mutex mu_;
  Sink sink_;
  std::map<std::string, std::chrono::steady_clock::time_point> sent_;
};

// Sends notifications to the session's notification server. Everything that touches D-Bus runs
// on the interface thread; `dispatch` may be called from any thread and never blocks.
class NotificationDispatcher : public shell::Service, public std::enable_shared_from_this<NotificationDispatcher> {
 public:
  // Empty address: the session bus.
  explicit NotificationDispatcher(std::string busAddress = {});
  ~NotificationDispatcher() override;

  std::string serviceName() const override { return "DesktopNotifications"; }
  common::Status serviceStartup(const common::ContextPtr& ctx) override;
  void serviceShutdown() override;

  void dispatch(const DesktopNotification& n);
  // Runs on the interface thread when the user clicks one of our notifications.
  void setActivated(std::function<void()> fn);

 private:
  void sendOnUi(const DesktopNotification& n);
  void notifyOnUi(const DesktopNotification& n);
  void actionInvoked(guint32 id, const std::string& action);

  std::string address_;
  std::mutex mu_;
  bool ready_ = false;
  std::function<void()> activated_;
  // Interface thread only.
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  enum class Authorisation { Unknown, Asking, Yes } auth_ = Authorisation::Unknown;
  bool bodyMarkup_ = false;  // the server renders markup in bodies
  std::vector<DesktopNotification> waitingForAuth_;
  std::map<std::string, guint32> serverIds_;  // our id -> the server's, so a repeat replaces
};

}  // namespace nbr::frontend
