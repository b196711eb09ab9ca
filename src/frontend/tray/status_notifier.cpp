/*
 * Offers a tray icon and its menu as two D-Bus objects, and delays a tray click so that an opening
 * menu can cancel it. start() registers both objects and then watches for the desktop's watcher,
 * announcing the icon whenever one appears. Hosts read the state through the property and method
 * handlers, which build their replies from options_ and items_, while setItem() changes items_ and
 * signals the change under a growing revision_. Clicks travel the other way, from a method handler
 * to a stored callback. stop() undoes start(), also after a partial failure.
 */
#include "frontend/tray/status_notifier.h"

#include "common/log.h"

namespace nbr::frontend {

namespace {

// Used both as the bus name to watch and as the interface of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// A host never needs more than the few items we have; bounds what a call may ask for.
constexpr gsize kMaxIds = 64;

// start() picks the interfaces by position, the item as 0 and the menu as 1, so their order here
// must match. GDBus also checks incoming calls against this text: a method or property must be
// declared here before its handler can see it.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process. The XML must parse, as start() indexes
// the result at once and the parse error is not kept.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

}  // namespace

StatusNotifierTray::StatusNotifierTray(Options options, std::vector<TrayMenuItem> items)
    : options_(std::move(options)), items_(std::move(items)) {}

StatusNotifierTray::~StatusNotifierTray() { stop(); }

// Takes its own reference to the bus. An early error return leaves bus_ and any object registered
// so far in place; stop(), which the destructor also runs, releases them.
common::Status StatusNotifierTray::start(GDBusConnection* bus) {
  if (!bus) return common::fail("托盘: 没有会话总线");
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // The third slot, the property setter, is null because every property in the XML is read-only.
  static const GDBusInterfaceVTable itemVtable = {itemMethod, itemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuVtable = {menuMethod, menuProperty, nullptr, {}};
  g_autoptr(GError) error = nullptr;
  // The handlers receive a bare `this`, so the objects have to be unregistered before the tray is
  // gone.
  itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, introspection()->interfaces[0], &itemVtable, this,
                                                  nullptr, &error);
  if (!itemObject_) return common::fail(std::string("托盘: ") + error->message);
  menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, introspection()->interfaces[1], &menuVtable, this,
                                                  nullptr, &error);
  if (!menuObject_) return common::fail(std::string("托盘: ") + error->message);

  // GLib calls one of the two handlers once it knows whether the name has an owner, and again when
  // that changes. A watcher that restarts therefore gets a new registration, and a desktop without
  // one still reports false to watcherChanged_.
  watchId_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        tray->watcherSeen_ = true;
        tray->registerWithWatcher();
        if (auto changed = tray->watcherChanged_) changed(true);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        tray->registered_ = false;
        // Logged once at most, and only while no watcher has been seen; one that appeared and went
        // away leads only to the callback.
        if (!tray->watcherSeen_ && !tray->noWatcherLogged_) {
          tray->noWatcherLogged_ = true;
          common::logf("托盘: 桌面没有 StatusNotifierWatcher，关闭窗口时改为最小化");
        }
        // Works on a copy, so the callback may replace watcherChanged_ while it runs.
        if (auto changed = tray->watcherChanged_) changed(false);
      },
      this, nullptr);
  return {};
}

// A second call finds bus_ null and returns, so an explicit stop followed by the destructor does
// no harm.
void StatusNotifierTray::stop() {
  if (!bus_) return;
  // An ID of 0 means that step of start() was not reached or failed. The bus reference goes last
  // because unregistering still needs the connection.
  if (watchId_) g_bus_unwatch_name(watchId_);
  if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
  if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
  watchId_ = itemObject_ = menuObject_ = 0;
  registered_ = false;
  g_object_unref(bus_);
  bus_ = nullptr;
}

// Announces the item asynchronously; registered_ turns true only when the watcher's reply arrives.
// The argument is an object path without a bus name, so the watcher has to take the name from the
// sender of the message.
void StatusNotifierTray::registerWithWatcher() {
  if (!bus_) return;
  // Released by the reply handler, so the connection outlives a stop() made while the call is
  // under way.
  g_object_ref(bus_);
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // The handler runs once, on success, error or the 10-second timeout, and frees the
        // heap-held weak pointer each time. If the tray has gone by then, lock() yields null and
        // the result is dropped. This needs the tray to be owned by a shared_ptr; otherwise
        // registered_ would stay false.
        auto* weak = static_cast<std::weak_ptr<StatusNotifierTray>*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (auto tray = weak->lock()) {
          tray->registered_ = reply != nullptr;
          if (!reply) common::logf("托盘: 注册到 StatusNotifierWatcher 失败: {}", error->message);
        }
        delete weak;
        g_object_unref(source);
      },
      new std::weak_ptr<StatusNotifierTray>(weak_from_this()));
}

// Updates the first item with this ID; an unknown ID changes nothing. No lock guards items_, so
// call it on the thread whose main context received the registration in start(), since the D-Bus
// handlers read the same list there.
void StatusNotifierTray::setItem(int id, const std::string& label, bool enabled, bool visible) {
  for (auto& item : items_) {
    if (item.id != id) continue;
    // Equal values return early, so repeated calls cause neither signals nor a new revision.
    if (item.label == label && item.enabled == enabled && item.visible == visible) return;
    item.label = label;
    item.enabled = enabled;
    item.visible = visible;
    ++revision_;
    // Without a bus the change is only stored; a host sees it later through GetLayout.
    if (!bus_) return;
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add_value(&updated, g_variant_new("(i@a{sv})", id, itemProperties(item)));
    // The null stands for an empty list of removed properties, and the null destination broadcasts
    // the signal.
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
    // Parent 0 is the root, so this announces a change to the whole menu. If revision_ went from 4
    // to 5, the signal carries 5 and the next GetLayout reply reports at least that.
    g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
    return;
  }
}

// Returns a floating variant: a caller either passes it on through an "@" format, which takes it
// over, or sinks it, as GetProperty does.
GVariant* StatusNotifierTray::itemProperties(const TrayMenuItem& item) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (item.separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  }
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(item.visible));
  return g_variant_builder_end(&b);
}

// Builds the full menu as one flat level: root 0 with each item as a child that has no children.
// Items 1 and 2 give (0, {children-display: submenu}, [(1, {...}, []), (2, {...}, [])]). Hidden
// items stay in the list with visible set to false. Since 0 means the root, no item should use it
// as its ID.
GVariant* StatusNotifierTray::layout() const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const auto& item : items_) {
    GVariant* child = g_variant_new("(i@a{sv}@av)", item.id, itemProperties(item),
                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    g_variant_builder_add(&children, "v", child);
  }
  GVariantBuilder root;
  g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_new("(ia{sv}av)", 0, &root, &children);
}

// Handles "opened" on the root and "clicked" on an item, and ignores other events. A host that
// sends both AboutToShow and "opened" runs menuOpened_ twice for one opening, so that callback has
// to bear repetition.
void StatusNotifierTray::menuEvent(int id, const std::string& event) {
  if (event == "opened" && id == 0) return menuAboutToShow(0);
  if (event != "clicked") return;
  for (const auto& item : items_) {
    // Checked again here because a host may still show an older menu in which the item was enabled
    // or visible.
    if (item.id == id && item.enabled && item.visible && !item.separator && item.clicked) {
      // Copied: the handler may change the menu.
      auto fn = item.clicked;
      fn();
      return;
    }
  }
}

void StatusNotifierTray::menuAboutToShow(int id) {
  if (id == 0 && menuOpened_) menuOpened_();
}

void StatusNotifierTray::itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant*, GDBusMethodInvocation* call, gpointer self) {
  auto* tray = static_cast<StatusNotifierTray*>(self);
  // Copied because the string belongs to the invocation, which the reply below gives up.
  std::string m = method;
  // Every declared method gets an empty reply, but only Activate does anything. Replying first
  // keeps the host from waiting for the callback.
  g_dbus_method_invocation_return_value(call, nullptr);
  if (m == "Activate" && tray->activate_) tray->activate_();
}

// GDBus refuses undeclared names before calling this, so the final null is reached only by a
// property declared in the XML without a branch here.
GVariant* StatusNotifierTray::itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError**, gpointer self) {
  auto* tray = static_cast<StatusNotifierTray*>(self);
  const Options& o = tray->options_;
  std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(o.id.c_str());
  if (n == "Title") return g_variant_new_string(o.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string(o.iconName.c_str());
  if (n == "IconThemePath") return g_variant_new_string(o.iconThemePath.c_str());
  // The icon is given by name only; an empty array still needs its element type spelled out.
  if (n == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (n == "AttentionIconName" || n == "OverlayIconName") return g_variant_new_string("");
  // The tooltip text fills the title field and the body stays empty.
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", o.iconName.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         o.tooltip.c_str(), "");
  // False tells the host that the item has an action of its own, so a primary click can arrive as
  // Activate instead of just opening the menu.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Answers each call once in every branch. Where a callback may follow, the reply goes out first,
// so a slow callback does not hold up the host.
void StatusNotifierTray::menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant* params, GDBusMethodInvocation* call, gpointer self) {
  auto* tray = static_cast<StatusNotifierTray*>(self);
  std::string m = method;
  if (m == "GetLayout") {
    // The requested parent, depth and property names are ignored; the reply is the whole tree.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", tray->revision_, tray->layout()));
  } else if (m == "GetGroupProperties") {
    g_autoptr(GVariant) ids = g_variant_get_child_value(params, 0);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    // Of 100 requested IDs only the first 64 are looked up. Unknown ones are left out of the
    // reply, and the list of wanted property names is ignored.
    gsize count = std::min(g_variant_n_children(ids), kMaxIds);
    for (gsize i = 0; i < count; ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      for (const auto& item : tray->items_)
        if (item.id == id)
          g_variant_builder_add_value(&out, g_variant_new("(i@a{sv})", id, tray->itemProperties(item)));
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    for (const auto& item : tray->items_) {
      if (item.id != id) continue;
      // Sinking the floating variant gives g_autoptr a reference of its own to release.
      g_autoptr(GVariant) props = g_variant_ref_sink(tray->itemProperties(item));
      if (GVariant* v = g_variant_lookup_value(props, name, nullptr)) {
        GVariant* reply = g_variant_new("(v)", v);
        // The reply holds its own reference to the value, so the one from the lookup is dropped
        // here.
        g_variant_unref(v);
        return g_dbus_method_invocation_return_value(call, reply);
      }
    }
    // Reached for an unknown ID and for a property the item lacks, such as the label of a
    // separator.
    g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "no such property");
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // "&s" borrows the string from params, hence the copy before the reply; the two nulls skip the
    // data and the timestamp.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    std::string e = event;
    g_dbus_method_invocation_return_value(call, nullptr);
    tray->menuEvent(id, e);
  } else if (m == "EventGroup") {
    g_autoptr(GVariant) events = g_variant_get_child_value(params, 0);
    // Events are gathered first and run after the reply, in the order sent. Those past the 64th
    // are dropped, and the empty error list in the reply means unknown IDs are not reported.
    std::vector<std::pair<int, std::string>> todo;
    gsize count = std::min(g_variant_n_children(events), kMaxIds);
    for (gsize i = 0; i < count; ++i) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
      todo.emplace_back(id, event);
    }
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (const auto& [id, e] : todo) tray->menuEvent(id, e);
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    // Says that no update is needed, before the callback has run. Changes it makes through
    // setItem() reach the host by signal instead.
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    tray->menuAboutToShow(id);
  } else if (m == "AboutToShowGroup") {
    g_autoptr(GVariant) ids = g_variant_get_child_value(params, 0);
    bool root = false;
    gsize count = std::min(g_variant_n_children(ids), kMaxIds);
    for (gsize i = 0; i < count; ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      // Collapses the list to one flag, so menuOpened_ runs once however often the root is named.
      root = root || id == 0;
    }
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    if (root) tray->menuAboutToShow(0);
  } else {
    // GDBus rejects undeclared methods itself; this answers one that is declared in the XML but
    // has no branch above, so its caller is not left waiting.
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

GVariant* StatusNotifierTray::menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError**, gpointer self) {
  auto* tray = static_cast<StatusNotifierTray*>(self);
  std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") {
    const char* paths[] = {tray->options_.iconThemePath.c_str()};
    // Length 0 makes an empty list when no theme path is set, rather than a list holding one empty
    // string.
    return g_variant_new_strv(paths, tray->options_.iconThemePath.empty() ? 0 : 1);
  }
  return nullptr;
}

TrayClickGate::TrayClickGate(std::function<void()> show, std::chrono::milliseconds delay)
    : show_(std::move(show)), delay_(delay) {}

TrayClickGate::~TrayClickGate() { cancelTimer(); }

void TrayClickGate::cancelTimer() {
  // Removing the source also frees its Pending through the destroy function given in click().
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

// Restarts the wait, so quick clicks show the window once: with a delay of 200 ms, clicks at 0 and
// 150 ms lead to one call at 350 ms. The gate must be owned by a shared_ptr, or the timer finds no
// gate and does nothing.
void TrayClickGate::click() {
  ++generation_;
  cancelTimer();
  struct Pending {
    std::weak_ptr<TrayClickGate> gate;
    uint64_t generation;
  };
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_.count()),
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        auto gate = p->gate.lock();
        // Drops a timer that a later click or menu opening has overtaken, or whose gate is gone.
        if (!gate || gate->generation_ != p->generation) return G_SOURCE_REMOVE;
        // Cleared before the callback: this source ends on return, and a later cancelTimer() must
        // not remove an ID that no longer exists.
        gate->timer_ = 0;
        auto show = gate->show_;
        if (show) show();
        return G_SOURCE_REMOVE;
      },
      new Pending{weak_from_this(), generation_}, +[](gpointer data) { delete static_cast<Pending*>(data); });
}

// Cancels a waiting click, so opening the menu does not also show the window. With no click
// waiting it only advances the generation.
void TrayClickGate::menuOpened() {
  ++generation_;
  cancelTimer();
}

}  // namespace nbr::frontend
