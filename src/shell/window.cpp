#include "shell/window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <optional>
#include <utility>

#include "common/log.h"
#include "shell/application.h"
#include "shell/bridge_protocol.h"
#include "shell/compat.h"
#include "shell/gobject_ptr.h"
#include "shell/paint_trace.h"
#include "shell/ui_thread.h"

// From GDK's X11 backend (gdk/gdkx.h), which cannot be included here.
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);

namespace nbr::shell {
namespace {

// Defines window.nbrBridge before the page's own scripts run. Replies and events that arrive
// before the page installs its handlers wait in a short queue.
std::string bridgeScript(const std::string& windowName, double timeScale) {
  std::string name = common::Json(windowName).dump(-1, ' ', true, common::Json::error_handler_t::replace);
  std::string scale = timeScale > 0 && timeScale < 1 ? "\n    timeScale: " + common::Json(timeScale).dump() + "," : "";
  return R"JS((function () {
  if (window.nbrBridge) return;
  const handler = window.webkit.messageHandlers.nbr;
  function queued() {
    let fn = null;
    const waiting = [];
    return {
      get() { return fn ? fn : (text) => { if (waiting.length < 256) waiting.push(text); }; },
      set(next) {
        fn = typeof next === 'function' ? next : null;
        while (fn && waiting.length) { try { fn(waiting.shift()); } catch (e) { console.error(e); } }
      },
    };
  }
  const reply = queued();
  const event = queued();
  const bridge = {
    windowName: )JS" +
         name + "," + scale + R"JS(
    post(text) { handler.postMessage(String(text)); },
  };
  Object.defineProperty(bridge, 'onReply', { get: reply.get, set: reply.set });
  Object.defineProperty(bridge, 'onEvent', { get: event.get, set: event.set });
  Object.defineProperty(window, 'nbrBridge', { value: Object.freeze(bridge) });
})();)JS";
}

constexpr int kMaxWebProcessRestarts = 3;
// How far in from its edges a frameless window takes a press as the start of a resize.
constexpr int kResizeBorder = 6;

// The edge or corner of a frameless window under a point of its page, if any. A maximised,
// tiled or full-screen window has no edges to drag.
std::optional<GdkWindowEdge> resizeEdgeAt(GtkWidget* window, GtkWidget* view, double x, double y) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (!gdkWindow) return std::nullopt;
  constexpr int fixed = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  if (gdk_window_get_state(gdkWindow) & fixed) return std::nullopt;
  int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top) return left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
  if (bottom) return left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// A window manager without the desktop hints for hidden windows (twm and other plain X11 ones)
// keeps an iconic window iconic when it is only mapped again: it has to be withdrawn first.
// Looked up without the X11 headers, whose macros clash with ours.
bool deiconifyNeedsRemap(GdkWindow* window) {
  static const GType x11 = g_type_from_name("GdkX11Display");
  GdkDisplay* display = gdk_window_get_display(window);
  if (!x11 || !G_TYPE_CHECK_INSTANCE_TYPE(display, x11)) return false;
  if (!(gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED)) return false;
  return !gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(window),
                                              gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
}

const char* resizeCursorName(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

bool isEmbeddedUri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kAppOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

bool isExternalLink(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

}  // namespace

Window::Window(Private, std::weak_ptr<Application> app, WindowOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

Window::~Window() {
  for (auto& [id, ctx] : pendingCalls_) ctx->cancel();
}

template <typename F>
void Window::onUi(F&& fn) {
  std::weak_ptr<Window> weak = weak_from_this();
  runOnUi([&] {
    if (auto self = weak.lock(); self && self->built_ && !self->closed_) fn();
  });
}

void Window::show() {
  onUi([&] {
    gtk_widget_show(window_);
    // On X11 a window minimised while hidden maps minimised; Wayland has no such hint, so the
    // request goes again once the window exists for the compositor.
    if (std::exchange(minimiseOnShow_, false)) gtk_window_iconify(GTK_WINDOW(window_));
  });
}
void Window::hide() {
  onUi([&] { gtk_widget_hide(window_); });
}
void Window::restore() {
  onUi([&] {
    minimiseOnShow_ = false;
    if (GdkWindow* gdkWindow = gtk_widget_get_window(window_); gdkWindow && deiconifyNeedsRemap(gdkWindow)) {
      gtk_widget_hide(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));  // unmapped, this clears the iconic start state
      gtk_widget_show(window_);
      return;
    }
    gtk_window_deiconify(GTK_WINDOW(window_));
  });
}
void Window::focus() {
  onUi([&] {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  });
}
void Window::close() {
  onUi([&] { gtk_widget_destroy(window_); });
}
void Window::requestClose() {
  onUi([&] { gtk_window_close(GTK_WINDOW(window_)); });
}
void Window::minimise() {
  onUi([&] {
    minimiseOnShow_ = !gtk_widget_get_visible(window_);
    gtk_window_iconify(GTK_WINDOW(window_));
  });
}
void Window::toggleMaximise() {
  onUi([&] {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
  });
}
bool Window::isMaximised() {
  bool maximised = false;
  onUi([&] { maximised = gtk_window_is_maximized(GTK_WINDOW(window_)); });
  return maximised;
}
Window::Size Window::size() {
  Size size;
  onUi([&] { gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height); });
  return size;
}
void Window::setSize(int width, int height) {
  onUi([&] { gtk_window_resize(GTK_WINDOW(window_), width, height); });
}
Window::Position Window::position() {
  Position position;
  onUi([&] { gtk_window_get_position(GTK_WINDOW(window_), &position.x, &position.y); });
  return position;
}
void Window::setPosition(int x, int y) {
  onUi([&] { gtk_window_move(GTK_WINDOW(window_), x, y); });
}
void Window::centre() {
  onUi([&] {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gtk_widget_get_window(window_)
                              ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window_))
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}
void Window::setZoom(double level) {
  onUi([&] { webkit_web_view_set_zoom_level(view_, level); });
}
bool Window::isVisible() {
  bool visible = false;
  onUi([&] { visible = gtk_widget_get_visible(window_); });
  return visible;
}
bool Window::isClosed() {
  bool closed = true;
  runOnUi([&] { closed = closed_; });
  return closed;
}
void Window::startDrag() {
  onUi([&] {
    if (lastPress_.button == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), lastPress_.button, lastPress_.x, lastPress_.y, lastPress_.time);
  });
}

// Decoding the icon loads the image loaders, which costs tens of milliseconds; it happens on
// GIO's worker thread so the page starts loading first, and the icon follows when it is ready.
void Window::setIconSoon() {
  if (options_.iconPng.empty()) return;
  GBytes* bytes = g_bytes_new(options_.iconPng.data(), options_.iconPng.size());
  GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  gdk_pixbuf_new_from_stream_async(
      stream.get(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Window>> weak(static_cast<std::weak_ptr<Window>*>(data));
        GObjectPtr<GdkPixbuf> pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_stream_finish(result, nullptr));
        auto self = weak->lock();
        if (pixbuf && self && !self->closed_ && self->window_)
          gtk_window_set_icon(GTK_WINDOW(self->window_), pixbuf.get());
      },
      new std::weak_ptr<Window>(weak_from_this()));
}

void Window::build() {
  auto app = app_.lock();
  if (!app || built_) return;
  built_ = true;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = bridgeScript(options_.name, app->options_.automation ? app->options_.bridgeTimeScale : 1);
  WebKitUserScript* userScript = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, userScript);
  webkit_user_script_unref(userScript);
  g_signal_connect(content, "script-message-received::nbr",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     static_cast<Window*>(self)->handleMessage(compat::scriptMessageText(result));
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "nbr");
  if (app->traceFirstPaint_) addPaintTrace(content);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->webContextOnUi(),
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       app->options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  GdkRGBA background{options_.background[0] / 255.0, options_.background[1] / 255.0, options_.background[2] / 255.0,
                     options_.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, app->options_.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU the compositor would run on a software GL and recomposite the whole window for
  // every small change; drawing the page directly costs a fraction of that.
  if (!app->gpuDrawing_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Only the embedded origin may be shown, in every frame; web links go to the browser.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     auto* window = static_cast<Window*>(self);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(request);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isEmbeddedUri(uri)) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     webkit_policy_decision_ignore(decision);
                     if (uri && isExternalLink(uri) && webkit_navigation_action_is_user_gesture(action)) {
                       if (auto app = window->app_.lock()) {
                         std::string target(uri);
                         app->runInBackground([app, target] { (void)app->openURL(target); });
                       }
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     return static_cast<Window*>(self)->onPress(event) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(view_, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer self) -> gboolean {
                     return static_cast<Window*>(self)->onMotion(event) ? TRUE : FALSE;
                   }),
                   this);
  // A crashed page comes back a few times; a page that keeps crashing stays down rather than
  // spinning.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
                     auto* window = static_cast<Window*>(self);
                     if (++window->webProcessRestarts_ > kMaxWebProcessRestarts) {
                       common::logf("web process ended ({}); not reloading again", static_cast<int>(reason));
                       return;
                     }
                     common::logf("web process ended ({}); reloading the page", static_cast<int>(reason));
                     webkit_web_view_reload(view);
                   }),
                   this);

  std::string uri = std::string(kAppOrigin) + (options_.startPath.empty() ? "/" : options_.startPath);
  webkit_web_view_load_uri(view_, uri.c_str());

  // The window is built after the load has started: the engine starts its web process on
  // another core while GTK sets up its first toplevel.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_default_size(win, options_.width, options_.height);
  if (options_.minWidth > 0 || options_.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.minWidth;
    hints.min_height = options_.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(win, !options_.frameless);
  setIconSoon();

  // The page draws its own window buttons; it learns about state changes from these events.
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     auto* window = static_cast<Window*>(self);
                     bool maximised = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                     if (maximised != window->maximised_) {
                       window->maximised_ = maximised;
                       window->deliverEvent(maximised ? "nbr:window-maximised" : "nbr:window-unmaximised");
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Window*>(self)->deliverEvent("nbr:window-focus");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Window*>(self)->deliverEvent("nbr:window-blur");
                     return FALSE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<Window*>(self)->onDelete() ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Window*>(self)->destroyed(); }), this);

  if (!options_.hidden) gtk_widget_show(window_);
}

bool Window::onPress(GdkEventButton* event) {
  // The resize starts from this very press: on Wayland the compositor only accepts it while the
  // button that made it is still down.
  if (options_.frameless && event->type == GDK_BUTTON_PRESS && event->button == 1) {
    if (auto edge = resizeEdgeAt(window_, GTK_WIDGET(view_), event->x, event->y)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(window_), *edge, static_cast<int>(event->button),
                                   static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
      return true;
    }
  }
  lastPress_.button = static_cast<int>(event->button);
  lastPress_.x = static_cast<int>(event->x_root);
  lastPress_.y = static_cast<int>(event->y_root);
  lastPress_.time = event->time;
  return false;
}

// Over a frameless window's edge the pointer shows that it resizes; the page keeps the cursor
// everywhere else.
bool Window::onMotion(GdkEventMotion* event) {
  if (!options_.frameless || !window_) return false;
  GtkWidget* view = GTK_WIDGET(view_);
  auto edge = (event->state & GDK_BUTTON1_MASK) ? std::nullopt : resizeEdgeAt(window_, view, event->x, event->y);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(view), resizeCursorName(*edge));
    gdk_window_set_cursor(gtk_widget_get_window(view), cursor);
    if (cursor) g_object_unref(cursor);
    onResizeEdge_ = true;
    return true;
  }
  if (std::exchange(onResizeEdge_, false)) gdk_window_set_cursor(gtk_widget_get_window(view), nullptr);
  return false;
}

bool Window::onDelete() {
  if (!options_.closingHook) return false;
  auto self = shared_from_this();  // the hook may drop the last other reference
  ClosingEvent event;
  options_.closingHook(event);
  return event.cancelled();
}

void Window::destroyed() {
  closed_ = true;
  for (auto& [id, ctx] : pendingCalls_) ctx->cancel();
  pendingCalls_.clear();
  window_ = nullptr;
  view_ = nullptr;
  if (auto app = app_.lock()) app->windowDestroyed(this);
}

void Window::deliver(const std::string& script) {
  if (closed_ || !view_) return;
  compat::runScript(view_, script);
}

void Window::deliverEvent(const char* name) { deliver(deliveryScript("onEvent", eventMessage(name, nullptr))); }

void Window::handleMessage(const std::string& text) {
  auto app = app_.lock();
  if (!app || closed_ || !view_) return;
  // Only the embedded page may call: navigation is held to that origin in every frame, and the
  // page showing now must be ours as well.
  if (!isEmbeddedUri(webkit_web_view_get_uri(view_))) {
    common::logf("bridge: refused a message from {}",
                 webkit_web_view_get_uri(view_) ? webkit_web_view_get_uri(view_) : "(none)");
    return;
  }
  auto parsed = parseBridgeMessage(text);
  if (!parsed) {
    if (uint64_t id = callIdOf(text)) deliver(deliveryScript("onReply", replyError(id, parsed.error().text())));
    return;
  }
  if (auto* cancel = std::get_if<BridgeCancel>(&*parsed)) {
    // The page's promise settles now; the method sees its context end and its late result
    // is dropped.
    if (auto it = pendingCalls_.find(cancel->id); it != pendingCalls_.end()) {
      it->second->cancel();
      pendingCalls_.erase(it);
      deliver(deliveryScript("onReply", replyError(cancel->id, "canceled")));
    }
    return;
  }
  auto& call = std::get<BridgeCall>(*parsed);
  if (pendingCalls_.contains(call.id)) {
    deliver(deliveryScript("onReply", replyError(call.id, "bridge: a call with this id is still running")));
    return;
  }
  auto ctx = common::Context::withCancel(app->runCtx_);
  pendingCalls_[call.id] = ctx;
  app->dispatchCall(weak_from_this(), options_.name, call.id, std::move(call.method), std::move(call.args), ctx);
}

void Window::finishCall(uint64_t id, const common::ContextPtr& ctx, const std::string& reply) {
  // A cancelled call was answered already, and its id may belong to a newer call by now.
  auto it = pendingCalls_.find(id);
  if (it == pendingCalls_.end() || it->second != ctx) return;
  pendingCalls_.erase(it);
  deliver(deliveryScript("onReply", reply));
}

}  // namespace nbr::shell
