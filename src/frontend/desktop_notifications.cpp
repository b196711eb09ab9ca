/*
 * Decides which events deserve a desktop notice and delivers them over D-Bus. NotificationPolicy
 * turns update, engine and DNS events into keyed notices, drops repeats in notifyOnce and hands
 * the rest to its sink. NotificationDispatcher posts each notice to the UI thread, holds it until
 * the notification server has answered a first query, then sends it and remembers the server's id.
 * That id lets a later notice replace an earlier one and lets a click be recognised as ours.
 * serviceStartup has to succeed in connecting before dispatch lets anything through.
 */
#include "frontend/desktop_notifications.h"

#include <algorithm>

#include "common/log.h"
#include "common/sha256.h"
#include "shell/ui_thread.h"

namespace nbr::frontend {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Has to equal the prefix given to notificationKey for DNS warnings plus the dash it adds;
// otherwise the reset in notifyDNSDriverWarning finds no keys.
constexpr const char* kDnsWarningPrefix = "dns-driver-warning-";
constexpr int kCallTimeoutMs = 10000;
// Bounds on what is kept for a notification server that never answers or a flood of notices.
constexpr size_t kMaxWaiting = 32;
constexpr size_t kMaxServerIds = 64;

// Carries a weak reference through a GIO callback.
struct Weak {
  std::weak_ptr<NotificationDispatcher> self;
};

}  // namespace

std::string notificationKey(std::string_view prefix, std::string_view text) {
  // Equal texts give equal keys, which is what the repeat check rests on. The hash keeps keys
  // short however long the text is: "update" yields 6 + 1 + 16 = 23 characters.
  return std::string(prefix) + "-" + common::sha256Hex(text).substr(0, 16);
}

std::string failedComponentText(std::string_view component) {
  if (component == "forwarder") return "无法监听服务端口";
  if (component == "caddy") return "无法启动本地转发服务";
  if (component == "hosts") return "hosts 文件操作失败";
  if (component == "proxy") return "设置系统代理失败";
  if (component == "dns") return "启动 DNS 重定向失败";
  return "服务运行异常";
}

// The default clock is steady, so a change of the system time neither shortens nor stretches a
// window.
NotificationPolicy::NotificationPolicy(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void NotificationPolicy::setSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void NotificationPolicy::notifyOnce(const std::string& key, std::chrono::seconds window, const std::string& id,
                                    const std::string& title, const std::string& body) {
  if (key.empty() || id.empty() || title.empty()) return;
  Sink sink;
  {
    std::lock_guard lock(mu_);
    // Leaves before anything is recorded: a notice raised while there is no sink can still be sent
    // later.
    if (!sink_) return;
    auto now = clock_();
    if (auto it = sent_.find(key); it != sent_.end()) {
      // A window of zero means once for as long as the key is kept. With a window of 60 s, a
      // repeat after 59 s is dropped and one after 60 s goes out.
      if (window.count() <= 0 || now - it->second < window) return;
    }
    // Renewing a kept key adds no entry, so it needs no room. A key that was pushed out counts as
    // new the next time.
    if (sent_.size() >= kMaxKept && !sent_.contains(key)) {
      // The oldest notice goes: a flood of distinct daemon texts must not grow without end.
      auto oldest = std::min_element(sent_.begin(), sent_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      sent_.erase(oldest);
    }
    sent_[key] = now;
    sink = sink_;
  }
  // Called on a copy after the lock is released, so a sink may call back into the policy without a
  // deadlock.
  sink({id, title, body});
}

void NotificationPolicy::notifyApplicationUpdate(bool success, bool available, const std::string& latestVersion,
                                                 bool automatic) {
  if (!success || !available || latestVersion.empty()) return;
  // Keyed by version alone, so repeated checks announce a version once, whichever body text
  // applies.
  std::string key = notificationKey("update", latestVersion);
  std::string body = automatic ? "新版本 " + latestVersion + " 已发布，可在“关于”页下载并自动更新。"
                               : "新版本 " + latestVersion + " 已发布，可在“关于”页下载更新包并手动安装。";
  notifyOnce(key, std::chrono::seconds(0), key, "Nimbarra - 发现新版本", body);
}

void NotificationPolicy::notifyEngineOperation(const backendclient::OperationResult& result) {
  const auto& op = result.operation;
  // A failed preflight raises no notice here, whether the code sits on the result or on the
  // operation.
  if (result.errorCode == "trial_preflight_failed" || op.errorCode == "trial_preflight_failed") return;
  std::string opId = op.id.empty() ? result.operationId : op.id;
  // A no-op start changed nothing and is not announced. The operation id in the key keeps a result
  // delivered twice to one notice.
  if (result.ok && op.state == "succeeded" && op.action == "start" && !op.noop) {
    std::string key = notificationKey("engine-start", opId);
    notifyOnce(key, std::chrono::seconds(0), key, "Nimbarra", "基础转发服务启动完成\n其他操作将在后台继续进行…");
    return;
  }
  // Other successes, such as a stop, end here; a result that is not ok, or whose operation failed,
  // goes on as a failure.
  if (result.ok && op.state != "failed") return;
  // Each field falls back on its own, so the operation's component may be combined with the
  // result's message.
  notifyEngineFailure(op.failedComponent.empty() ? result.failedComponent : op.failedComponent,
                      op.errorCode.empty() ? result.errorCode : op.errorCode,
                      op.message.empty() ? result.message : op.message);
}

void NotificationPolicy::notifyEngineFailure(const std::string& component, const std::string& code,
                                             const std::string& message) {
  if (component.empty()) return;
  // All three parts go into the key: the same component failing with another message gets its own
  // notice, while an identical failure waits out the window.
  std::string key = notificationKey("engine-error", component + "|" + code + "|" + message);
  notifyOnce(key, kFailureWindow, key, "Nimbarra - " + failedComponentText(component),
             "检测到关键服务错误，服务可能已停止工作。请打开主窗口检查运行状态和实时日志。");
}

void NotificationPolicy::notifyDNSDriverWarning(const backendclient::ConnectionView& view) {
  // Forgetting the DNS keys once the engine is not running lets the next run show the same warning
  // again.
  if (view.Engine != "running") {
    std::lock_guard lock(mu_);
    std::erase_if(sent_, [](const auto& e) { return e.first.starts_with(kDnsWarningPrefix); });
    return;
  }
  if (!view.Components) return;
  for (const auto& c : *view.Components) {
    if (c.name != "dns" || c.warning.empty()) continue;
    // A new daemon version, generation or warning text makes a new key, so an unchanged warning
    // shows once per generation.
    std::string key = notificationKey("dns-driver-warning", view.DaemonVersion + "|" + std::to_string(view.Generation) +
                                                                "|" + c.warningId + "|" + c.warning);
    notifyOnce(key, std::chrono::seconds(0), key, "Nimbarra - DNS 驱动已切换", c.warning);
  }
}

NotificationDispatcher::NotificationDispatcher(std::string busAddress) : address_(std::move(busAddress)) {}

NotificationDispatcher::~NotificationDispatcher() {
  if (bus_) {
    // Unsubscribing also gives GIO the cue to free the Weak that was passed as the signal's data.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

common::Status NotificationDispatcher::serviceStartup(const common::ContextPtr&) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = nullptr;
  // An empty address means the shared session bus; any other opens a connection of its own to that
  // address.
  if (address_.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  // A missing bus does not fail the program's start: ready_ stays false and dispatch drops each
  // notice.
  if (!bus) {
    common::logf("系统通知不可用: {}", error ? error->message : "no session bus");
    return {};
  }
  bus_ = bus;
  // A signal may still be delivered after the dispatcher is gone; the lock then fails and the
  // click is ignored. weak_from_this requires the dispatcher to be owned by a shared_ptr.
  auto* weak = new Weak{weak_from_this()};
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kBusName, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        // g_variant_get needs a value of the matching type, so foreign arguments are turned away
        // first. The action string is borrowed from params.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
          common::logf("处理系统通知操作失败: {}", "unexpected ActionInvoked arguments");
          return;
        }
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        if (auto self = static_cast<Weak*>(data)->self.lock()) self->actionInvoked(id, action);
      },
      weak, +[](gpointer data) { delete static_cast<Weak*>(data); });
  // Set last, so no notice is let through before the connection and the subscription are in place.
  std::lock_guard lock(mu_);
  ready_ = true;
  return {};
}

void NotificationDispatcher::serviceShutdown() {
  std::lock_guard lock(mu_);
  // Stops new notices only. Those already posted still go out, and the connection stays open until
  // the destructor.
  ready_ = false;
}

void NotificationDispatcher::setActivated(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  activated_ = std::move(fn);
}

void NotificationDispatcher::dispatch(const DesktopNotification& n) {
  {
    std::lock_guard lock(mu_);
    if (!ready_) return;
  }
  // The closure carries its own copy of the notice and only a weak reference, so a pending post
  // does not keep the dispatcher alive.
  shell::postToUi(weak_from_this(), [n](NotificationDispatcher& self) { self.sendOnUi(n); });
}

void NotificationDispatcher::sendOnUi(const DesktopNotification& n) {
  if (!bus_) return;
  // Yes sends at once, Unknown queues the notice and asks the server, Asking just queues. With 32
  // waiting, the next notice is dropped.
  if (auth_ == Authorisation::Yes) return notifyOnUi(n);
  if (waitingForAuth_.size() < kMaxWaiting) waitingForAuth_.push_back(n);
  if (auth_ == Authorisation::Asking) return;
  auth_ = Authorisation::Asking;
  // The freedesktop server has no permission of its own: one that answers may be sent to. The
  // answer is kept only when it came.
  auto* weak = new Weak{weak_from_this()};
  g_dbus_connection_call(
      bus_, kBusName, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // Takes ownership back from the call, so every return below frees it.
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        auto self = weak->self.lock();
        if (!self) return;
        std::vector<DesktopNotification> waiting;
        // Empties the queue for either outcome; if the query failed, the waiting notices are
        // dropped with this local.
        waiting.swap(self->waitingForAuth_);
        if (!reply) {
          common::logf("检查系统通知权限失败: {}", error ? error->message : "");
          // Back to Unknown, so the next notice asks the server again.
          self->auth_ = Authorisation::Unknown;
          return;
        }
        self->auth_ = Authorisation::Yes;
        g_autoptr(GVariant) caps = g_variant_get_child_value(reply, 0);
        GVariantIter it;
        const gchar* cap = nullptr;
        g_variant_iter_init(&it, caps);
        // Has to finish before the waiting notices go out, because notifyOnUi reads bodyMarkup_ to
        // decide on escaping.
        while (g_variant_iter_next(&it, "&s", &cap))
          self->bodyMarkup_ = self->bodyMarkup_ || g_strcmp0(cap, "body-markup") == 0;
        for (const auto& n : waiting) self->notifyOnUi(n);
      },
      weak);
}

void NotificationDispatcher::notifyOnUi(const DesktopNotification& n) {
  // Zero asks for a new notification. If this id was last shown as 7, passing 7 updates that one
  // in place.
  guint32 replaces = 0;
  if (auto it = serverIds_.find(n.id); it != serverIds_.end()) replaces = it->second;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions come in pairs of key and label; "default" is the key actionInvoked accepts.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "打开");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("Nimbarra"));
  // Our bodies are plain text (the daemon's warnings among them): a server that renders markup
  // gets them escaped, so a "<a href>" shows as written.
  g_autofree gchar* escaped = bodyMarkup_ ? g_markup_escape_text(n.body.c_str(), -1) : nullptr;
  // The variant copies the strings, so the escaped body may be freed on return, and the call takes
  // over the floating args. The final -1 leaves the expiry time to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Nimbarra", replaces, "com.harrowfen.nimbarra", n.title.c_str(),
                                 escaped ? escaped : n.body.c_str(), &actions, &hints, -1);
  struct Sent {
    std::weak_ptr<NotificationDispatcher> self;
    std::string id;
  };
  g_dbus_connection_call(
      bus_, kBusName, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (!reply) {
          common::logf("发送系统通知失败: {}", error ? error->message : "");
          return;
        }
        auto self = sent->self.lock();
        if (!self) return;
        guint32 serverId = 0;
        g_variant_get(reply, "(u)", &serverId);
        // Makes room by dropping the container's first entry, not the oldest. A click on that
        // notice is then no longer recognised, and a repeat of it can't replace it.
        if (self->serverIds_.size() >= kMaxServerIds && !self->serverIds_.contains(sent->id))
          self->serverIds_.erase(self->serverIds_.begin());
        self->serverIds_[sent->id] = serverId;
      },
      new Sent{weak_from_this(), n.id});
}

void NotificationDispatcher::actionInvoked(guint32 id, const std::string& action) {
  if (action != "default") return;
  bool ours = false;
  for (const auto& [_, serverId] : serverIds_) ours = ours || serverId == id;
  // The signal also reports clicks on other programs' notifications, so only ids the server gave
  // us count.
  if (!ours) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and run outside it, so the handler may itself call setActivated or
    // dispatch.
    fn = activated_;
  }
  if (fn) fn();
}

}  // namespace nbr::frontend
