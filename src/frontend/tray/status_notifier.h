#pragma once

// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, spoken directly over
// GDBus: the appindicator libraries report neither a primary click nor the menu opening, and
// they would bring GTK into the resident program. The item registers with
// org.kde.StatusNotifierWatcher and again whenever a watcher appears later, by its object path:
// the watcher takes the bus name from the call's sender. A host that also watched a well-known
// item name could race its own refresh against that name and drop the item.
// Everything here runs on the interface thread.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace nbr::frontend {

struct TrayMenuItem {
  int id = 0;  // > 0, unique
  std::string label;
  bool enabled = true;
  bool visible = true;
  bool separator = false;
  std::function<void()> clicked;
};

class StatusNotifierTray : public std::enable_shared_from_this<StatusNotifierTray> {
 public:
  struct Options {
    std::string id = "nimbarra";
    std::string title;
    std::string tooltip;
    std::string iconName;
    std::string iconThemePath;
  };

  StatusNotifierTray(Options options, std::vector<TrayMenuItem> items);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // Exports the item and its menu, and follows the watcher.
  common::Status start(GDBusConnection* bus);
  void stop();

  void setItem(int id, const std::string& label, bool enabled, bool visible);
  // A primary click (the host's Activate).
  void onActivate(std::function<void()> fn) { activate_ = std::move(fn); }
  // The host is about to show the menu.
  void onMenuOpened(std::function<void()> fn) { menuOpened_ = std::move(fn); }
  // A watcher appeared on the bus (true) or there is none (false); told once the bus has
  // answered, then on every change.
  void onWatcherChanged(std::function<void(bool)> fn) { watcherChanged_ = std::move(fn); }

  bool registered() const { return registered_; }

 private:
  static void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* call, gpointer self);
  static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer self);
  static void menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* call, gpointer self);
  static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer self);

  void registerWithWatcher();
  GVariant* itemProperties(const TrayMenuItem& item) const;
  GVariant* layout() const;
  void menuEvent(int id, const std::string& event);
  void menuAboutToShow(int id);

  Options options_;
  std::vector<TrayMenuItem> items_;
  std::function<void()> activate_;
  std::function<void()> menuOpened_;
  std::function<void(bool)> watcherChanged_;
  GDBusConnection* bus_ = nullptr;
  guint watchId_ = 0;
  guint itemObject_ = 0;
  guint menuObject_ = 0;
  guint32 revision_ = 1;
  bool registered_ = false;
  bool watcherSeen_ = false;
  bool noWatcherLogged_ = false;
};

// Lets the menu win over a primary click: some hosts report a left click and also open the menu
// for it. A click shows the window after `delay` unless the menu opens first.
class TrayClickGate : public std::enable_shared_from_this<TrayClickGate> {
 public:
  TrayClickGate(std::function<void()> show, std::chrono::milliseconds delay = std::chrono::milliseconds(150));
  ~TrayClickGate();
  void click();
  void menuOpened();

 private:
  void cancelTimer();

  std::function<void()> show_;
  std::chrono::milliseconds delay_;
  uint64_t generation_ = 0;
  guint timer_ = 0;
};

}  // namespace nbr::frontend
