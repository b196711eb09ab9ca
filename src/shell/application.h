#pragma once

// The window process's application shell: webview windows over the embedded files, the binding
// and event bridges, registered services, and the few desktop services the program needs. It is
// a plain GTK main loop, not a GtkApplication: the process is a helper of the resident program,
// which alone is the one instance per login session, and a GtkApplication's start-up cost the
// first window several milliseconds.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "shell/bindings.h"
#include "shell/dialogs.h"
#include "shell/gobject_ptr.h"
#include "shell/service.h"
#include "shell/window.h"
#include "shell/worker_pool.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;

namespace nbr::shell {

// The embedded files are served from this origin.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

struct ApplicationOptions {
  std::string name;          // shown to the user
  std::string programName;   // process name and window class
  std::string iconPng;       // application icon
  std::string resourceRoot;  // GResource folder holding the embedded files ("/nbr/ui")
  std::string dataDir;       // website data (local storage); empty: XDG data dir/programName/webview
  std::string cacheDir;      // empty: XDG cache dir/programName/webview
  // Allows WebKitWebDriver to drive the program. Off unless the program is started for tests.
  bool automation = false;
  // The page's waits for the program's answers are multiplied by this (automation only).
  double bridgeTimeScale = 1;
  // Gives the window a WebDriver session controls; may create one. Interface thread.
  std::function<std::shared_ptr<Window>()> automationWindow;
  // Takes the page's calls of methods not bound here; `done` may run on any thread.
  std::function<void(const std::string& window, const std::string& method, const common::Json& args,
                     const common::ContextPtr& ctx, std::function<void(common::Result<common::Json>)> done)>
      forwardCall;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  // Builds the application and opens the display; fails when there is none.
  static common::Result<std::shared_ptr<Application>> create(ApplicationOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const ApplicationOptions& options() const { return options_; }

  void addService(std::shared_ptr<Service> service);
  void onStarted(std::function<void()> fn);
  void onShutdown(std::function<void()> fn);
  // Runs on the interface thread when a window has gone, with its name.
  void onWindowDestroyed(std::function<void(const std::string&)> fn);

  // Runs the loop until `quit` (or SIGTERM, SIGINT). Starts the services in order first; a
  // start-up error quits and is returned.
  common::Result<int> run();
  // Any thread.
  void quit();

  // Creates a window; from other threads the widgets are built later on the interface thread,
  // so the caller never waits for it.
  std::shared_ptr<Window> createWindow(WindowOptions options);
  // Sends a named event with one value to every page. Any thread; no lock of the caller's may
  // be held (delivery happens on the interface thread).
  void emit(const std::string& name, const common::Json& data);
  // Same, for an event record already written as `{"name":...,"data":...}`.
  void emitRecord(std::string record);

  // The open window with that name, if any. Any thread.
  std::shared_ptr<Window> windowNamed(const std::string& name);
  // The newest open window, if any. Interface thread.
  std::shared_ptr<Window> newestWindowOnUi();

  Bindings& bindings() { return bindings_; }
  // Runs a short task on a worker thread; false once the program is quitting.
  bool runInBackground(std::function<void()> task);

  // Native save dialog; waits for the user. Empty path when cancelled.
  common::Result<std::string> saveFileDialog(const SaveDialogOptions& options);
  common::Status openURL(const std::string& url);
  common::Status setClipboardText(const std::string& text);
  common::Result<std::string> clipboardText();

 private:
  friend class Window;
  struct Private {};

 public:
  Application(Private, ApplicationOptions options);

 private:
  WebKitWebContext* webContextOnUi();
  void started();
  void quitLoop();
  void shuttingDown();
  void windowBuilt(const std::shared_ptr<Window>& window);
  void windowDestroyed(Window* window);
  void dispatchCall(const std::weak_ptr<Window>& window, const std::string& windowName, uint64_t id, std::string method,
                    common::Json args, common::ContextPtr ctx);

  ApplicationOptions options_;
  GMainLoop* loop_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;
  bool traceFirstPaint_ = false;
  bool gpuDrawing_ = true;
  Bindings bindings_;
  WorkerPool pool_;
  common::ContextPtr runCtx_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Service>> startedServices_;
  std::vector<std::function<void()>> startedHooks_;
  std::vector<std::function<void()>> shutdownHooks_;
  std::vector<std::function<void(const std::string&)>> windowDestroyedHooks_;
  std::optional<common::Error> runError_;
  // Interface thread only: windows whose widgets exist.
  std::vector<std::shared_ptr<Window>> windows_;
};

}  // namespace nbr::shell
