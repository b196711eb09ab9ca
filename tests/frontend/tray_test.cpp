/*
 * Checks the tray in layers: the mapping from a daemon's state to a menu entry, the controller
 * that runs service actions, the delay that tells a click from a menu opening, and the finished
 * item as a desktop panel sees it over D-Bus. The tests turn the default main context by hand
 * while they wait, so D-Bus replies and other work queued there arrive only during a wait. The
 * controller runs its actions away from the test's thread, which is why the fake daemon and the
 * recorded updates are guarded by locks.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "frontend/tray/system_tray.h"
#include "frontend/tray/tray_service.h"
#include "shell/ui_thread.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
namespace bc = backendclient;

// Turns the default main context until done() holds, or returns false once the limit has passed.
// The condition is tested before the clock, so it is tried at least once. With a condition that is
// always false this is a pause of fixed length during which callbacks still run.
template <typename F>
bool spin(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Handles what is pending without blocking; the short sleep after it keeps the wait from using
    // a whole processor.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
  return true;
}

TEST(TrayState, FollowsTheDaemon) {
  // The engine alone decides label and action; the last flag of the wanted state also needs an
  // online connection, a matching version and no block. So "stopped" while offline still reads
  // 启动服务 but is disabled. The states in transition and the empty one are disabled even when all
  // else is right.
  struct Case {
    const char* engine;
    const char* connection;
    const char* version;
    bool blocked;
    TrayServiceState want;
  } cases[] = {
      {"running", "online", "V", false, {"停止服务", "stop", true}},
      {"failed", "online", "V", false, {"停止服务", "stop", true}},
      {"stopped", "online", "V", false, {"启动服务", "start", true}},
      {"starting", "online", "V", false, {"正在启动服务…", "start", false}},
      {"stopping", "online", "V", false, {"正在停止服务…", "stop", false}},
      {"reloading", "online", "V", false, {"正在重载服务…", "stop", false}},
      {"", "online", "V", false, {"启动服务", "start", false}},
      {"stopped", "offline", "V", false, {"启动服务", "start", false}},
      {"running", "online", "other", false, {"停止服务", "stop", false}},
      {"running", "online", "V", true, {"停止服务", "stop", false}},
  };
  // The version passed in is "V" for each row, so the row whose daemon reports "other" is the
  // mismatch. Compatible stays true throughout and explains none of the disabled rows.
  for (const auto& c : cases) {
    bc::ConnectionView v;
    v.Engine = c.engine;
    v.Connection = c.connection;
    v.DaemonVersion = c.version;
    v.Compatible = true;
    EXPECT_EQ(trayStateFor(v, c.blocked, "V"), c.want) << c.engine << " " << c.connection << " " << c.version;
  }
}

// A status source the test moves, and an action runner it holds until released.
struct FakeDaemon {
  // Guards state and ran. hold is atomic instead, because the action runner reads it without the
  // lock.
  std::mutex mu;
  TrayServiceState state{"停止服务", "stop", true};
  std::vector<std::string> ran;
  std::promise<void> release;
  // Built from release, so it has to stay declared after it. A shared future can be waited on more
  // than once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};

  TrayServiceState status() {
    std::lock_guard lock(mu);
    return state;
  }
  void set(TrayServiceState s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
};

TEST(TrayController, ActionsRunOneAtATimeAndAreRechecked) {
  FakeDaemon daemon;
  std::mutex mu;
  std::vector<TrayServiceState> shown;
  std::vector<std::string> failures;
  auto c = std::make_shared<TrayServiceController>(
      [&](const common::ContextPtr&) { return daemon.status(); },
      [&](const common::ContextPtr&, const std::string& action) -> common::Status {
        {
          // The lock covers only the push. Held any longer, it would block status() during the
          // wait below, and set() would then lock the same mutex twice on one thread.
          std::lock_guard lock(daemon.mu);
          daemon.ran.push_back(action);
        }
        // Keeps the action in flight until the test fulfils the promise, which gives it time to
        // look at the busy state.
        if (daemon.hold) daemon.released.wait();
        daemon.set({"启动服务", "start", true});
        return {};
      },
      [&](const std::string& action, const common::Error& e) {
        std::lock_guard lock(mu);
        failures.push_back(trayFailureText(action, e));
      },
      TrayTimings{50ms, 1000ms});
  c->setUpdate([&](const TrayServiceState& s) {
    std::lock_guard lock(mu);
    shown.push_back(s);
  });
  // Gives an empty state before the first update, which equals none of the states waited for
  // below.
  auto last = [&] {
    std::lock_guard lock(mu);
    return shown.empty() ? TrayServiceState{} : shown.back();
  };
  c->start();
  // The controller must have taken in the first status before activate is called, since it
  // compares the request with what the item offers.
  ASSERT_TRUE(spin([&] { return last() == TrayServiceState{"停止服务", "stop", true}; }, 2s));

  c->activate("start");  // not what the item offers: ignored
  c->activate("stop");
  // Checked without spinning: activate itself has to enter the busy state and report it before it
  // returns.
  EXPECT_EQ(c->state(), (TrayServiceState{"正在停止服务…", "stop", false}));
  EXPECT_EQ(last(), c->state());
  c->activate("stop");                 // busy: ignored
  std::this_thread::sleep_for(150ms);  // ticks pass; refreshes are skipped while busy
  EXPECT_EQ(last(), (TrayServiceState{"正在停止服务…", "stop", false}));
  // A promise can be fulfilled only once; later actions get past the wait because hold is cleared
  // first.
  daemon.release.set_value();
  ASSERT_TRUE(spin([&] { return last() == TrayServiceState{"启动服务", "start", true}; }, 2s));
  EXPECT_EQ(daemon.ran, std::vector<std::string>{"stop"});

  // The page started the service meanwhile: the tray's start is not sent and the user is told.
  daemon.hold = false;
  // Nothing spins between this change and the click, so that the item still offers "start" from
  // the last refresh while the daemon already says "stop".
  daemon.set({"停止服务", "stop", true});
  c->activate("start");
  ASSERT_TRUE(spin(
      [&] {
        std::lock_guard lock(mu);
        return !failures.empty();
      },
      2s));
  EXPECT_EQ(failures[0], "启动服务失败：服务状态已变化或正在执行其他操作，本次托盘操作未执行，请重试");
  // Still the one "stop" from before: the refused start did not reach the runner.
  EXPECT_EQ(daemon.ran.size(), 1u);
  ASSERT_TRUE(spin([&] { return last() == TrayServiceState{"停止服务", "stop", true}; }, 2s));
  c->close();
}

TEST(TrayClickGateTest, TheMenuWinsOverAClick) {
  shell::adoptUiThread();
  int shown = 0;
  auto gate = std::make_shared<TrayClickGate>([&] { ++shown; }, 100ms);
  gate->click();
  // 50 ms is within the gate's 100 ms, so the click is still pending when the menu opens. The 200
  // ms pause that follows would have let it fire.
  spin([] { return false; }, 50ms);
  gate->menuOpened();
  spin([] { return false; }, 200ms);
  EXPECT_EQ(shown, 0);
  gate->click();
  gate->click();  // a double click shows once
  ASSERT_TRUE(spin([&] { return shown == 1; }, 1s));
  // Longer than the gate's delay, so a second show from the double click would have been counted
  // by now.
  spin([] { return false; }, 150ms);
  EXPECT_EQ(shown, 1);
}

// A panel of our own on the private session bus: it plays the watcher, reads the item and its
// menu, and clicks.
class TrayHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs after a skip as well, which is why it tests each member before releasing it.
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    shell::adoptUiThread();
    shell::reopenUiQueue();
    g_autoptr(GError) error = nullptr;
    // Item and panel get a private connection each, and so different unique names, as two separate
    // programs would have. The shared session connection would make them one peer.
    itemBus =
        g_dbus_connection_new_for_address_sync(getenv("DBUS_SESSION_BUS_ADDRESS"),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    panel = g_dbus_connection_new_for_address_sync(getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
    ASSERT_TRUE(itemBus && panel);
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* call, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          auto* host = static_cast<TrayHost*>(self);
          host->services.emplace_back(service);
          // An item may register by object path or by bus name. "/StatusNotifierItem" sent from
          // :1.5 is recorded as :1.5, while a bus name is recorded as sent.
          host->registrations.emplace_back(service[0] == '/' ? sender : service);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is in place before ownWatcher takes the name, so an item that calls as soon as
    // the name appears finds it.
    g_dbus_connection_register_object(panel, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
  }
  void TearDown() override {
    if (watcherName) g_bus_unown_name(watcherName);
    if (info) g_dbus_node_info_unref(info);
    if (panel) g_object_unref(panel);
    if (itemBus) g_object_unref(itemBus);
  }
  // The acquired callback comes through the main context, so the name is not known to be owned
  // until the spin has seen it.
  void ownWatcher() {
    bool owned = false;
    watcherName = g_bus_own_name_on_connection(
        panel, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer owned) { *static_cast<bool*>(owned) = true; }, nullptr, &owned,
        nullptr);
    ASSERT_TRUE(spin([&] { return owned; }, 3s));
  }
  void dropWatcher() {
    g_bus_unown_name(watcherName);
    // Zero means no name is held and keeps TearDown from giving it up a second time.
    watcherName = 0;
  }
  // Calls the item from the panel's connection and returns a reply the caller must release, or
  // null on an error or timeout. It has to be asynchronous: the item answers from the same main
  // context, which a blocking call would stop.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    struct Out {
      bool done = false;
      GVariant* reply = nullptr;
    } out;
    g_dbus_connection_call(
        panel, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          o->done = true;
        },
        &out);
    // Waits 4 seconds against the call's own 3, so that even a call that times out has written its
    // result while out is still on the stack.
    spin([&] { return out.done; }, 4s);
    return out.reply;
  }
  // Get wraps its value in a variant; this returns the inner value with a reference the caller
  // owns, or null if the call failed.
  GVariant* property(const std::string& dest, const char* path, const char* iface, const char* name) {
    g_autoptr(GVariant) r =
        call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    return v;
  }
  // The menu as (id, label, enabled, visible) rows.
  struct Row {
    int id;
    std::string label;
    bool enabled;
    bool visible;
    bool operator==(const Row&) const = default;
  };
  // Asks for the whole tree below the root, id 0, with depth -1 for no limit and an empty name
  // list for all properties. The reply holds a revision and then the layout, whose third field is
  // the children. A failed call gives no rows.
  std::vector<Row> menu(const std::string& dest) {
    std::vector<Row> rows;
    g_autoptr(GVariant) r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return rows;
    g_autoptr(GVariant) layout = g_variant_get_child_value(r, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
      // Each child arrives boxed in a variant and must be opened before its id and properties can
      // be read.
      g_autoptr(GVariant) child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
      // The protocol leaves out properties that have their default value, so a missing enabled or
      // visible means true. The dash is the test's own mark for a row without a label, such as a
      // separator.
      const gchar* label = "-";
      gboolean enabled = TRUE, visible = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
      rows.push_back({id, label, enabled != FALSE, visible != FALSE});
    }
    return rows;
  }
  void event(const std::string& dest, int id, const char* what) {
    g_autoptr(GVariant) r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr);
  }

  GDBusConnection* itemBus = nullptr;
  GDBusConnection* panel = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint watcherName = 0;
  std::vector<std::string> registrations;  // the item's bus name, resolved as a watcher does
  std::vector<std::string> services;       // as the item sent them
};

TEST_F(TrayHost, RegistersShowsItsMenuAndAnswersClicks) {
  ownWatcher();
  int shows = 0, quits = 0;
  std::vector<std::string> actions;
  FakeDaemon daemon;
  // Actions finish at once here, since this test looks at the menu and not at the busy state.
  daemon.hold = false;
  daemon.set({"启动服务", "start", true});
  auto controller = std::make_shared<TrayServiceController>(
      [&](const common::ContextPtr&) { return daemon.status(); },
      [&](const common::ContextPtr&, const std::string& action) -> common::Status {
        actions.push_back(action);
        daemon.set(action == "start" ? TrayServiceState{"停止服务", "stop", true}
                                     : TrayServiceState{"启动服务", "start", true});
        return {};
      },
      nullptr, TrayTimings{50ms, 1000ms});
  SystemTray tray = configureSystemTray("", nullptr, controller, [&] { ++quits; });
  // Without a window manager the test counts shows through the gate's own target.
  tray.gate = std::make_shared<TrayClickGate>([&] { ++shows; }, 100ms);
  // The handlers hold the gate weakly and use lock() unchecked, which relies on tray keeping it
  // alive for as long as they can be called.
  std::weak_ptr<TrayClickGate> gate = tray.gate;
  tray.tray->onActivate([gate] { gate.lock()->click(); });
  tray.tray->onMenuOpened([gate] { gate.lock()->menuOpened(); });
  ASSERT_TRUE(tray.tray->start(itemBus));
  controller->start();

  ASSERT_TRUE(spin([&] { return registrations.size() == 1; }, 3s));
  const std::string item = registrations[0];
  // By object path: a host that also watched a well-known item name could drop the item.
  EXPECT_EQ(services[0], "/StatusNotifierItem");
  // Follows from registering by path: the watcher above then records the sender, which is the
  // item's unique name.
  EXPECT_EQ(item, g_dbus_connection_get_unique_name(itemBus));
  struct Prop {
    const char* name;
    const char* want;
  } props[] = {
      {"Title", "Nimbarra V15"}, {"Id", "nimbarra"}, {"Status", "Active"}, {"IconName", "com.harrowfen.nimbarra"}};
  for (const auto& p : props) {
    g_autoptr(GVariant) v = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", p.name);
    ASSERT_NE(v, nullptr) << p.name;
    EXPECT_STREQ(g_variant_get_string(v, nullptr), p.want);
  }
  g_autoptr(GVariant) menuPath = property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  EXPECT_STREQ(g_variant_get_string(menuPath, nullptr), "/MenuBar");

  // The first status arrives some time after start, so the row is awaited before the whole menu is
  // compared. The condition itself spins, because menu() turns the context while it waits for its
  // reply.
  ASSERT_TRUE(spin([&] { return menu(item)[3] == Row{kTrayStart, "启动服务", true, true}; }, 3s));
  // The service action that does not apply is hidden, not removed, so start stays at index 3 and
  // stop at index 4 for the checks below.
  EXPECT_EQ(menu(item), (std::vector<Row>{{kTrayOpen, "打开 Nimbarra", true, true},
                                          {kTrayHide, "隐藏到托盘", true, true},
                                          {kTrayServiceSeparator, "-", true, true},
                                          {kTrayStart, "启动服务", true, true},
                                          {kTrayStop, "停止服务", false, false},
                                          {kTrayQuitSeparator, "-", true, true},
                                          {kTrayQuit, "退出 UI", true, true}}));

  // A primary click shows the window; one followed by the menu opening does not.
  auto activate = [&] {
    g_autoptr(GVariant) r =
        call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    return r != nullptr;
  };
  ASSERT_TRUE(activate());
  ASSERT_TRUE(spin([&] { return shows == 1; }, 2s));
  ASSERT_TRUE(activate());
  // Tells the item that its root menu is about to open. It must arrive within 100 ms of the
  // Activate before it, while that click is still held back; the 250 ms pause then outlasts the
  // delay.
  g_autoptr(GVariant) shown = call(item, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  ASSERT_NE(shown, nullptr);
  spin([] { return false; }, 250ms);
  EXPECT_EQ(shows, 1);

  // The service item runs the engine action and follows the daemon.
  event(item, kTrayStart, "clicked");
  ASSERT_TRUE(spin([&] { return menu(item)[4] == Row{kTrayStop, "停止服务", true, true}; }, 3s));
  EXPECT_EQ(menu(item)[3].visible, false);
  event(item, kTrayStop, "clicked");
  ASSERT_TRUE(spin([&] { return menu(item)[3] == Row{kTrayStart, "启动服务", true, true}; }, 3s));
  EXPECT_EQ(actions, (std::vector<std::string>{"start", "stop"}));
  event(item, kTrayQuit, "clicked");
  // Needs no wait: event returns only after the item has answered, and the quit callback must have
  // run by then.
  EXPECT_EQ(quits, 1);

  // A watcher that comes back gets the item again.
  dropWatcher();
  // Gives the item time to see the watcher go before the name is taken again.
  spin([] { return false; }, 200ms);
  ownWatcher();
  ASSERT_TRUE(spin([&] { return registrations.size() == 2; }, 3s));
  EXPECT_EQ(registrations[1], item);

  controller->close();
  tray.tray->stop();
}

// With no watcher the program keeps running and is told so; a watcher that appears later gets the
// item, and one that goes is reported too.
TEST_F(TrayHost, AWatcherThatAppearsLaterGetsTheItem) {
  // The controller is not started and no service entry is clicked in this test, so it gets no
  // functions to call.
  auto controller = std::make_shared<TrayServiceController>(nullptr, nullptr, nullptr);
  SystemTray tray = configureSystemTray("", nullptr, controller, [] {});
  std::vector<bool> seen;
  tray.tray->onWatcherChanged([&](bool present) { seen.push_back(present); });
  ASSERT_TRUE(tray.tray->start(itemBus));
  ASSERT_TRUE(spin([&] { return !seen.empty(); }, 3s));
  // The absence of a watcher is itself reported, so the caller need not infer it from silence.
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_FALSE(tray.tray->registered());
  EXPECT_TRUE(registrations.empty());
  ownWatcher();
  ASSERT_TRUE(spin([&] { return tray.tray->registered(); }, 3s));
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0], g_dbus_connection_get_unique_name(itemBus));
  dropWatcher();
  // Three reports in all: false at the start, true when the watcher appears and false when it
  // goes. A repeated report would break the comparison that follows.
  ASSERT_TRUE(spin([&] { return seen.size() == 3; }, 3s));
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  tray.tray->stop();
}

}  // namespace
}  // namespace nbr::frontend
