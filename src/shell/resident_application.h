#pragma once

// The program that stays while the window comes and goes: one GApplication per login session
// (a second start hands over to the first and ends), the registered services, the bound methods
// and the worker threads. GIO only: it loads no widget toolkit and no web engine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "shell/bindings.h"
#include "shell/gobject_ptr.h"
#include "shell/service.h"
#include "shell/worker_pool.h"

typedef struct _GApplication GApplication;

namespace nbr::shell {

struct ResidentOptions {
  std::string name;         // shown to the user
  std::string programName;  // process name
  std::string uniqueId;     // single-instance identifier (a D-Bus name)
  int secondInstanceExitCode = 0;
  // Runs in the first process when another start hands over (arguments are not passed on).
  std::function<void()> onSecondInstance;
};

class ResidentApplication : public std::enable_shared_from_this<ResidentApplication> {
 public:
  // Claims the unique identifier. When another process holds it, `handedOver()` is true: `run`
  // then only passes the start on and returns the exit code.
  static common::Result<std::shared_ptr<ResidentApplication>> create(ResidentOptions options);
  ~ResidentApplication();
  ResidentApplication(const ResidentApplication&) = delete;
  ResidentApplication& operator=(const ResidentApplication&) = delete;

  bool handedOver() const { return handedOver_; }

  void addService(std::shared_ptr<Service> service);
  void onStarted(std::function<void()> fn);
  // After the services have stopped, in order of registration.
  void onShutdown(std::function<void()> fn);
  // Runs first when the program quits, before the services stop (which may wait for a running
  // service action): what the user sees goes at once.
  void onQuitting(std::function<void()> fn);

  // Asked when the program is told to quit, with a function that ends the run. True when
  // something must end first (a service action that may not be cut short): the loop then keeps
  // running, without the window, until that function is called (from any thread).
  using QuitHold = std::function<bool(std::function<void()> done)>;
  void setQuitHold(QuitHold hold) { quitHold_ = std::move(hold); }
  // Runs on the interface thread when a quit has to wait for the hold.
  void onQuitPending(std::function<void()> fn) { quitPendingHooks_.push_back(std::move(fn)); }
  // Told to quit and waiting for the hold. Interface thread.
  bool quitPending() const { return quitPending_; }

  // Runs the loop until `quit`; a service start-up error quits and is returned.
  common::Result<int> run();
  // Any thread.
  void quit();
  // Quits, and the run ends with `error` (a start-up step that finished late failed).
  void failRun(common::Error error);

  Bindings& bindings() { return bindings_; }
  // Ends when the program quits.
  const common::ContextPtr& runContext() const { return runCtx_; }
  // Runs a task on a worker thread; false once the program is quitting.
  bool runInBackground(std::function<void()> task);

  // Opens the address in the default browser, which receives exactly `environment` ("NAME=value"
  // entries) when it is given, else this process's environment.
  common::Status openURL(const std::string& url, const std::optional<std::vector<std::string>>& environment = {});

 private:
  struct Private {};

 public:
  ResidentApplication(Private, ResidentOptions options);

 private:
  void activated();
  void shuttingDown();
  // The quit asked for by the user or a signal: the window goes, and the loop ends now or once
  // the hold lets it. Interface thread.
  void beginQuit();
  void runQuittingHooks();

  ResidentOptions options_;
  GObjectPtr<GApplication> app_;
  bool handedOver_ = false;
  bool activatedOnce_ = false;
  Bindings bindings_;
  WorkerPool pool_;
  common::ContextPtr runCtx_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Service>> startedServices_;
  std::vector<std::function<void()>> startedHooks_;
  std::vector<std::function<void()>> shutdownHooks_;
  std::vector<std::function<void()>> quittingHooks_;
  std::vector<std::function<void()>> quitPendingHooks_;
  QuitHold quitHold_;
  bool quitRequested_ = false;
  bool quitPending_ = false;
  bool quittingHooksRan_ = false;
  std::optional<common::Error> runError_;
};

}  // namespace nbr::shell
