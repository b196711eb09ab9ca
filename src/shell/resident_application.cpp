/*
 * Runs a single-instance GApplication from registration to an ordered stop. Creation registers the
 * identifier and learns whether another process owns it; the run then either forwards an
 * activation or holds the loop open. The first activation starts the services, and a quit, a
 * signal or a failed start leads to the shutdown handler, which stops them again. Quit requests
 * from other threads pass through the interface queue, so the quit flags need no lock.
 */
#include "shell/resident_application.h"

#include <gio/gio.h>

#include <mutex>
#include <set>
#include <string_view>

#include "shell/quit_signals.h"
#include "shell/ui_thread.h"

namespace nbr::shell {

ResidentApplication::ResidentApplication(Private, ResidentOptions options)
    : options_(std::move(options)), runCtx_(common::Context::withCancel(common::Context::background())) {}

// After a full run both steps were already done in shuttingDown; they matter here when the loop
// never ran, as after a failed registration or a start that was handed over.
ResidentApplication::~ResidentApplication() {
  runCtx_->cancel();
  pool_.stop();
}

common::Result<std::shared_ptr<ResidentApplication>> ResidentApplication::create(ResidentOptions options) {
  if (options.uniqueId.empty() || !g_application_id_is_valid(options.uniqueId.c_str()))
    return common::fail("shell: invalid application identifier");
  auto app = std::make_shared<ResidentApplication>(Private{}, std::move(options));
  adoptUiThread();
  // An earlier run in this process left the queue closed, and posts such as the one in quit would
  // be dropped.
  reopenUiQueue();
  if (!app->options_.programName.empty()) g_set_prgname(app->options_.programName.c_str());
  // GLib accepts the application name once per process, so a second application keeps the first
  // one's name.
  static std::once_flag named;
  if (!app->options_.name.empty()) std::call_once(named, [&] { g_set_application_name(app->options_.name.c_str()); });

  app->app_ =
      GObjectPtr<GApplication>::adopt(g_application_new(app->options_.uniqueId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app->app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<ResidentApplication*>(self)->activated();
                   }),
                   app.get());
  g_signal_connect(app->app_.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<ResidentApplication*>(self)->shuttingDown();
                   }),
                   app.get());
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(app->app_.get(), nullptr, &error))
    return common::fail(std::string("shell: registering the application failed: ") + error->message);
  app->handedOver_ = g_application_get_is_remote(app->app_.get());
  return app;
}

void ResidentApplication::addService(std::shared_ptr<Service> service) { services_.push_back(std::move(service)); }
void ResidentApplication::onStarted(std::function<void()> fn) { startedHooks_.push_back(std::move(fn)); }
void ResidentApplication::onShutdown(std::function<void()> fn) { shutdownHooks_.push_back(std::move(fn)); }
void ResidentApplication::onQuitting(std::function<void()> fn) { quittingHooks_.push_back(std::move(fn)); }

common::Result<int> ResidentApplication::run() {
  if (handedOver_) {
    // The first process gets an activation and brings its window forward.
    g_application_run(app_.get(), 0, nullptr);
    return options_.secondInstanceExitCode;
  }
  // The program lives in the tray until it is told to quit, with or without a window.
  g_application_hold(app_.get());
  int status = 0;
  {
    // The window process writes its data out as well.
    QuitOnSignals signals([this] { beginQuit(); });
    status = g_application_run(app_.get(), 0, nullptr);
  }
  // Handles what is still ready on the main context, without blocking, before the result is
  // returned.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (runError_) return common::fail(*runError_);
  return status;
}

void ResidentApplication::quit() {
  postToUi([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->beginQuit();
  });
}

// Only the first request counts, so a second Ctrl+C during a wait does not ask the hold again. The
// hold gets `done`, which may be called from any thread and therefore posts the quit; a call after
// the application is gone does nothing.
void ResidentApplication::beginQuit() {
  if (quitRequested_) return;
  quitRequested_ = true;
  auto done = [weak = weak_from_this()] {
    postToUi([weak] {
      if (auto self = weak.lock()) g_application_quit(self->app_.get());
    });
  };
  if (!quitHold_ || !quitHold_(done)) {
    g_application_quit(app_.get());
    return;
  }
  // The loop goes on (the tray answers, a second start is told why nothing opens), but what the
  // user sees goes now.
  quitPending_ = true;
  runQuittingHooks();
  for (auto& fn : quitPendingHooks_) fn();
}

// Called from beginQuit when a quit has to wait and from shuttingDown at the end of the loop; the
// flag keeps the hooks to one run.
void ResidentApplication::runQuittingHooks() {
  if (quittingHooksRan_) return;
  quittingHooksRan_ = true;
  for (auto& fn : quittingHooks_) fn();
}

// An error already recorded stays. The hold is not asked, and the quitting hooks run from
// shuttingDown.
void ResidentApplication::failRun(common::Error error) {
  postToUi([weak = weak_from_this(), error = std::move(error)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->runError_) self->runError_ = error;
    g_application_quit(G_APPLICATION(self->app_.get()));
  });
}

// Emitted for this process's own run first, then for starts handed over. Services start in the
// order they were added: if the third of three fails, the first two are in startedServices_ and
// get stopped, the third is not, and the started hooks do not run.
void ResidentApplication::activated() {
  if (activatedOnce_) {
    if (options_.onSecondInstance) options_.onSecondInstance();
    return;
  }
  activatedOnce_ = true;
  for (auto& service : services_) {
    auto started = service->serviceStartup(runCtx_);
    if (!started) {
      runError_ = started.error().wrap(service->serviceName() + " start-up");
      g_application_quit(app_.get());
      return;
    }
    startedServices_.push_back(service);
  }
  for (auto& fn : startedHooks_) fn();
}

void ResidentApplication::shuttingDown() {
  // The loop has ended: nothing handed over now would run, so waiters are released first.
  closeUiQueue();
  runCtx_->cancel();
  runQuittingHooks();
  // Reverse order, so a service stops before those started ahead of it.
  for (auto it = startedServices_.rbegin(); it != startedServices_.rend(); ++it) (*it)->serviceShutdown();
  startedServices_.clear();
  for (auto& fn : shutdownHooks_) fn();
  pool_.stop();
}

bool ResidentApplication::runInBackground(std::function<void()> task) { return pool_.submit(std::move(task)); }

common::Status ResidentApplication::openURL(const std::string& url,
                                            const std::optional<std::vector<std::string>>& environment) {
  if (url.empty()) return common::fail("shell: empty address");
  g_autoptr(GAppLaunchContext) launch = nullptr;
  if (environment) {
    launch = g_app_launch_context_new();
    // The launch context starts from this process's environment: what the given one lacks is
    // taken out, the rest set.
    std::set<std::string> wanted;
    for (const std::string& entry : *environment) {
      // Splits at the first equals sign: "A=b=c" sets A to "b=c". Entries without a sign or a name
      // are skipped and do not count as wanted.
      size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      std::string name = entry.substr(0, eq);
      g_app_launch_context_setenv(launch, name.c_str(), entry.c_str() + eq + 1);
      wanted.insert(std::move(name));
    }
    g_auto(GStrv) own = g_get_environ();
    for (char** e = own; e && *e; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (!wanted.contains(name)) g_app_launch_context_unsetenv(launch, name.c_str());
    }
  }
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch, &error))
    return common::fail(std::string("shell: opening the address failed: ") + error->message);
  return {};
}

}  // namespace nbr::shell
