/*
 * Runs a GTK main loop that hosts web view windows and carries calls, replies and events between
 * their pages and the program. create() comes first, then services and hooks are registered, then
 * run() starts the services, loops, and takes everything down. A page's call enters at
 * dispatchCall, is answered by a bound method on a worker or by forwardCall, and its reply is
 * posted back to the window. Events become one script that is posted once and delivered to each
 * listed window. The window list and web context belong to the interface thread, so work from
 * other threads is posted there.
 */
#include "shell/application.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "shell/bridge_protocol.h"
#include "shell/compat.h"
#include "shell/embedded_files.h"
#include "shell/gpu_drawing.h"
#include "shell/quit_signals.h"
#include "shell/ui_thread.h"

namespace nbr::shell {

Application::Application(Private, ApplicationOptions options)
    : options_(std::move(options)), runCtx_(common::Context::withCancel(common::Context::background())) {}

// Also covers an application whose run() was not reached, such as one dropped by create() when the
// display cannot be opened; loop_ is still null then. Tasks from dispatchCall hold a bare this, so
// the pool is stopped while the members they use still exist.
Application::~Application() {
  runCtx_->cancel();
  pool_.stop();
  if (loop_) g_main_loop_unref(loop_);
}

common::Result<std::shared_ptr<Application>> Application::create(ApplicationOptions options) {
  auto app = std::make_shared<Application>(Private{}, std::move(options));
  adoptUiThread();
  // shuttingDown() closes the queue, so a later application in the same process has to open it
  // again.
  reopenUiQueue();
  const char* trace = std::getenv("NBR_TRACE_FIRST_PAINT");
  // Unset, empty and exactly "0" leave the trace off; any other text, even "false", turns it on.
  app->traceFirstPaint_ = trace && *trace && std::string_view(trace) != "0";
  app->gpuDrawing_ = gpuDrawingUsable(readGraphicsFacts());
  if (!app->options_.programName.empty()) g_set_prgname(app->options_.programName.c_str());
  // Set once per process (GLib warns on a second call); later applications keep the first.
  static std::once_flag named;
  if (!app->options_.name.empty()) std::call_once(named, [&] { g_set_application_name(app->options_.name.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) return common::fail("shell: cannot open the display");
  app->loop_ = g_main_loop_new(nullptr, FALSE);
  return app;
}

// These lists have no lock and are walked by range loops, so fill them before run() and not from
// inside a hook that is being walked.
void Application::addService(std::shared_ptr<Service> service) { services_.push_back(std::move(service)); }
void Application::onStarted(std::function<void()> fn) { startedHooks_.push_back(std::move(fn)); }
void Application::onShutdown(std::function<void()> fn) { shutdownHooks_.push_back(std::move(fn)); }
void Application::onWindowDestroyed(std::function<void(const std::string&)> fn) {
  windowDestroyedHooks_.push_back(std::move(fn));
}

common::Result<int> Application::run() {
  {
    // The web engine writes its data out as well.
    QuitOnSignals signals([this] { quitLoop(); });
    // The services start from inside the loop, so a start-up hook's quit ends this run.
    guint start = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer self) -> gboolean {
          static_cast<Application*>(self)->started();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Windows come and go; the process lives until it is told to quit.
    g_main_loop_run(loop_);
    // A signal that came before the start leaves it pending: the draining below must not start
    // services after they were shut down.
    if (GSource* pending = g_main_context_find_source_by_id(nullptr, start)) g_source_destroy(pending);
  }
  shuttingDown();
  // Whatever windows remain go with the loop.
  auto remaining = windows_;
  // Iterates over a copy because windowDestroyed() erases from windows_, which would invalidate
  // the iterators of a loop over the list itself.
  for (auto& w : remaining) w->close();
  windows_.clear();
  // Runs what is already due without blocking, including the idle callbacks from windowDestroyed()
  // that release the last window references.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // A start-up error is reported only here, after the services that did start have been shut down.
  if (runError_) return common::fail(*runError_);
  return 0;
}

// The posted closure holds a weak pointer, so a quit that outlives the application does nothing.
void Application::quit() {
  postToUi([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->quitLoop();
  });
}

// Works only while the loop runs: g_main_loop_run marks the loop as running when it begins, so an
// earlier quit is forgotten.
void Application::quitLoop() { g_main_loop_quit(loop_); }

// Starts services in the order they were added and stops at the first failure. With A, B, C and a
// failing B, only A enters startedServices_ and later gets serviceShutdown(), C is not started,
// and no started hook runs.
void Application::started() {
  for (auto& service : services_) {
    auto status = service->serviceStartup(runCtx_);
    if (!status) {
      runError_ = status.error().wrap(service->serviceName() + " start-up");
      quitLoop();
      return;
    }
    startedServices_.push_back(service);
  }
  for (auto& fn : startedHooks_) fn();
}

// Shutdown hooks run even when start-up failed, so they must not assume that the started hooks
// ran.
void Application::shuttingDown() {
  // The loop has ended: nothing handed over now would run, so waiters are released first.
  closeUiQueue();
  // Services received this context at start-up; cancelling it first lets their work see the end
  // before serviceShutdown() is called, newest service first.
  runCtx_->cancel();
  for (auto it = startedServices_.rbegin(); it != startedServices_.rend(); ++it) (*it)->serviceShutdown();
  startedServices_.clear();
  for (auto& fn : shutdownHooks_) fn();
  pool_.stop();
}

// Builds the context on first use and keeps it until windowDestroyed() drops it with the last
// window, so everything set up below is repeated for each fresh context.
WebKitWebContext* Application::webContextOnUi() {
  if (context_) return context_.get();
  // A given folder is used unchanged. Otherwise, with base "/home/u/.cache" and no program name,
  // the result is "/home/u/.cache/nbr/webview".
  auto dir = [&](const std::string& given, const char* base) {
    if (!given.empty()) return given;
    std::string program = options_.programName.empty() ? "nbr" : options_.programName;
    g_autofree char* path = g_build_filename(base, program.c_str(), "webview", nullptr);
    return std::string(path);
  };
  std::string data = dir(options_.dataDir, g_get_user_data_dir());
  std::string cache = dir(options_.cacheDir, g_get_user_cache_dir());
  context_ = GObjectPtr<WebKitWebContext>::adopt(compat::newWebContext(data, cache));
  // One page at a time: no back-forward or process cache that would keep a released page's
  // web process alive.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  registerEmbeddedFiles(context_.get(), options_.resourceRoot);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* app = static_cast<Application*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, app->options_.programName.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       // The session keeps its own reference, so the one from the constructor is
                       // released here.
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* app = static_cast<Application*>(self);
                                          if (!app->options_.automationWindow) return nullptr;
                                          auto window = app->options_.automationWindow();
                                          return window ? window->webViewOnUi() : nullptr;
                                        }),
                                        app);
                     }),
                     this);
  }
  return context_.get();
}

// On the interface thread the window is built before this returns; elsewhere the caller gets a
// window whose widgets may not exist yet. The closure owns the window, so it survives until built
// even if the caller drops it, but holds the application weakly and skips the build once that is
// gone.
std::shared_ptr<Window> Application::createWindow(WindowOptions options) {
  auto window = std::make_shared<Window>(Window::Private{}, weak_from_this(), std::move(options));
  auto build = [weak = weak_from_this(), window] {
    auto self = weak.lock();
    if (!self) return;
    window->build();
    self->windowBuilt(window);
  };
  if (onUiThread()) {
    build();
  } else {
    postToUi(build);
  }
  return window;
}

// A window closed before or during its build stays out of the list, so events and lookups pass it
// by.
void Application::windowBuilt(const std::shared_ptr<Window>& window) {
  if (!window->closed_) windows_.push_back(window);
}

void Application::windowDestroyed(Window* window) {
  // Keep the object alive until the signal handlers that point at it have returned.
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == window; });
  // A second report for the same window ends here, so the hooks run once per window. They run
  // after the erase, when windowNamed() no longer finds it.
  if (it == windows_.end()) return;
  std::shared_ptr<Window> keep = *it;
  windows_.erase(it);
  for (auto& fn : windowDestroyedHooks_) fn(keep->name());
  // With no window left, the web context goes too: its network process ends, so a program
  // living in the tray holds no part of the web engine beyond the library. Website data is on
  // disk and the next window gets a fresh context over the same folders. An automation session
  // belongs to the context, so it stays while one may be attached.
  if (windows_.empty() && !options_.automation) context_.reset();
  // A GLib callback carries one bare pointer, so the reference travels in a heap-allocated
  // shared_ptr. The callback deletes it and removes its own source, so the delete happens once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) {
        delete static_cast<std::shared_ptr<Window>*>(p);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Window>(std::move(keep)), nullptr);
}

void Application::emit(const std::string& name, const common::Json& data) { emitRecord(eventMessage(name, data)); }

// The script is built once on the calling thread. For name "a" and data 1 it ends in
// onEvent("{\"name\":\"a\",\"data\":1}"); windows opened after delivery do not get the event, as
// nothing is stored.
void Application::emitRecord(std::string record) {
  std::string script = deliveryScript("onEvent", record);
  postToUi([weak = weak_from_this(), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& w : self->windows_) w->deliver(script);
  });
}

// Waits for the interface thread, so hold no lock that thread may need. If the queue is closed the
// lambda does not run and the result is null. The search goes on after a match, so the newest of
// several windows with one name wins.
std::shared_ptr<Window> Application::windowNamed(const std::string& name) {
  std::shared_ptr<Window> found;
  runOnUi([&] {
    for (auto& w : windows_) {
      if (w->name() == name && !w->closed_) found = w;
    }
  });
  return found;
}

std::shared_ptr<Window> Application::newestWindowOnUi() {
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (!(*it)->closed_) return *it;
  }
  return nullptr;
}

bool Application::runInBackground(std::function<void()> task) { return pool_.submit(std::move(task)); }

// A method bound here wins over forwardCall. Without forwardCall, an unknown name still goes to
// the pool and comes back as the "unknown method" error. The window is held weakly, so a slow call
// does not keep it alive.
void Application::dispatchCall(const std::weak_ptr<Window>& window, const std::string& windowName, uint64_t id,
                               std::string method, common::Json args, common::ContextPtr ctx) {
  if (options_.forwardCall && !bindings_.has(method)) {
    options_.forwardCall(windowName, method, args, ctx, [window, id, ctx](common::Result<Json> result) {
      std::string reply = result ? replyOk(id, *result) : replyError(id, result.error().text());
      postToUi(window, [id, ctx, reply = std::move(reply)](Window& w) { w.finishCall(id, ctx, reply); });
    });
    return;
  }
  // Runs on a worker so that a slow method does not freeze the windows; only the finished reply
  // goes back to the interface thread.
  auto task = [this, window, windowName, id, method = std::move(method), args = std::move(args), ctx] {
    CallInfo info{windowName, ctx};
    auto result = bindings_.call(method, info, args);
    std::string reply = result ? replyOk(id, *result) : replyError(id, result.error().text());
    postToUi(window, [id, ctx, reply = std::move(reply)](Window& w) { w.finishCall(id, ctx, reply); });
  };
  if (!pool_.submit(std::move(task))) {
    // Answers directly, because shuttingDown() closes the queue before it stops the pool and a
    // posted reply would not run.
    if (auto w = window.lock()) w->finishCall(id, ctx, replyError(id, "the program is quitting"));
  }
}

// Blocks the caller until the user answers. The dialog runs a nested main loop, so other interface
// events are still handled meanwhile.
common::Result<std::string> Application::saveFileDialog(const SaveDialogOptions& options) {
  std::string chosen;
  bool ran = runOnUi([&] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                    options.acceptLabel.empty() ? nullptr : options.acceptLabel.c_str(), nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, options.createFolders);
    if (!options.defaultName.empty()) gtk_file_chooser_set_current_name(chooser, options.defaultName.c_str());
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      size_t start = 0;
      // Splits at semicolons: "*.yaml;*.yml" yields characters 0 to 5, then everything from 7. The
      // <= lets a trailing semicolon produce one last empty piece, which is skipped.
      while (start <= f.patterns.size()) {
        size_t end = f.patterns.find(';', start);
        std::string pattern = f.patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!pattern.empty()) gtk_file_filter_add_pattern(filter, pattern.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
      }
      // The chooser takes over the filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      g_autofree char* path = gtk_file_chooser_get_filename(chooser);
      if (path) chosen = path;
    }
    // A native dialog is a plain object and not a widget owned by GTK, so the reference from its
    // constructor must be dropped by hand.
    g_object_unref(dialog);
  });
  if (!ran) return common::fail("shell: the program is quitting");
  return chosen;
}

common::Status Application::openURL(const std::string& url) {
  if (url.empty()) return common::fail("shell: empty address");
  g_autoptr(GError) error = nullptr;
  // GLib fills in error whenever this returns FALSE, so the message can be read without a null
  // check.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return common::fail(std::string("shell: opening the address failed: ") + error->message);
  return {};
}

common::Status Application::setClipboardText(const std::string& text) {
  bool ran = runOnUi([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text, which otherwise would be lost when this process
    // exits.
    gtk_clipboard_store(clipboard);
  });
  if (!ran) return common::fail("shell: the program is quitting");
  return {};
}

common::Result<std::string> Application::clipboardText() {
  std::string text;
  bool ran = runOnUi([&] {
    // Runs the main loop while waiting for the clipboard's owner, so other interface callbacks can
    // run in between. It returns null when there is no text, which callers see as an empty string
    // and not as an error.
    g_autofree char* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (value) text = value;
  });
  if (!ran) return common::fail("shell: the program is quitting");
  return text;
}

}  // namespace nbr::shell
