// The window process: the GTK window and the webview of the resident program `frontend`, which
// starts it with one end of a socket pair. The page's calls of the window's own methods run
// here; every other call goes to the resident program over the socket, and its events come back
// the same way. The process ends with its channel.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "frontend/window_process_host.h"
#include "shell/application.h"
#include "shell/bridge_protocol.h"
#include "shell/channel.h"
#include "shell/shell_methods.h"
#include "shell/ui_thread.h"

namespace {

using nbr::common::Json;
namespace shell = nbr::shell;
namespace wc = nbr::frontend::window_channel;

constexpr const char* kAppName = "Nimbarra";
constexpr const char* kAutomationFlag = "--automation";
constexpr const char* kUiResourceRoot = "/nbr/ui";
// The window's own icon, already at the size window lists and switchers show: the program's
// 512-pixel icon took about 30 ms to decode and 50 ms of the interface thread (most of it the X
// server taking 2 MB of icon data) while the page was starting.
constexpr const char* kIconResource = "/nbr/icon/nimbarra-window.png";

std::string iconBytes() {
  g_autoptr(GBytes) bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

// Runs the resident program's requests on the interface thread, in the order they came.
void handleRequest(const std::weak_ptr<shell::Application>& weakApp, const std::shared_ptr<shell::Channel>& channel,
                   const std::string& icon, const shell::ChannelCall& call) {
  auto app = weakApp.lock();
  if (!app) return;
  auto nameArg = [&]() -> std::string {
    return call.args.size() == 1 && call.args[0].is_string() ? call.args[0].get<std::string>() : std::string();
  };
  if (call.method == wc::kCreate) {
    if (call.args.size() != 1) {
      (void)channel->reply(call.id, nbr::common::fail("expected 1 argument"));
      return;
    }
    auto options = wc::windowOptionsFrom(call.args[0]);
    if (!options) {
      (void)channel->reply(call.id, nbr::common::fail(options.error()));
      return;
    }
    if (app->windowNamed(options->name)) {
      (void)channel->reply(call.id, nbr::common::fail("a window with this name is open"));
      return;
    }
    options->iconPng = icon;
    std::weak_ptr<shell::Channel> weakChannel = channel;
    std::string name = options->name;
    // The resident program decides whether a close hides or releases; the window waits for it.
    options->closingHook = [weakChannel, name](shell::ClosingEvent& event) {
      event.cancel();
      if (auto ch = weakChannel.lock()) (void)ch->emit(wc::kClosingEvent, Json(name));
    };
    app->createWindow(std::move(*options));
    (void)channel->reply(call.id, Json(nullptr));
    return;
  }
  if (call.method == wc::kSaveDialog) {
    if (call.args.size() != 1) {
      (void)channel->reply(call.id, nbr::common::fail("expected 1 argument"));
      return;
    }
    // The dialog's own loop runs here; requests that come meanwhile wait in the queue.
    auto path = app->saveFileDialog(shell::saveDialogOptionsFrom(call.args[0]));
    (void)channel->reply(call.id, path ? nbr::common::Result<Json>(Json(*path)) : nbr::common::fail(path.error()));
    return;
  }
  auto window = app->windowNamed(nameArg());
  if (!window) {
    (void)channel->reply(call.id, nbr::common::fail("the window is closed"));
    return;
  }
  if (call.method == wc::kShow) {
    window->show();
  } else if (call.method == wc::kHide) {
    window->hide();
  } else if (call.method == wc::kRestore) {
    window->restore();
  } else if (call.method == wc::kMinimise) {
    window->minimise();
  } else if (call.method == wc::kFocus) {
    window->focus();
  } else if (call.method == wc::kClose) {
    window->close();
  } else {
    (void)channel->reply(call.id, nbr::common::fail("unknown method: " + call.method));
    return;
  }
  (void)channel->reply(call.id, Json(nullptr));
}

int runWindowProcess(const std::vector<std::string>& args) {
  int fd = -1;
  bool automation = false;
  for (const auto& a : args) {
    if (a == kAutomationFlag) automation = true;
    if (a.starts_with(wc::kChannelFdFlag)) fd = std::atoi(a.c_str() + std::string_view(wc::kChannelFdFlag).size());
  }
  if (fd < 3) {
    nbr::common::logLine("the window process is started by the program, not by hand");
    return 2;
  }

  struct Holder {
    std::weak_ptr<shell::Application> app;
  };
  auto holder = std::make_shared<Holder>();

  shell::ApplicationOptions options;
  options.name = kAppName;
  options.programName = kAppName;  // window class, and the website-data folder's name
  options.iconPng = iconBytes();
  options.resourceRoot = kUiResourceRoot;
  options.automation = automation;
  if (const char* scale = getenv(shell::kAutomationTimeScaleVariable); automation && scale && *scale) {
    double factor = std::strtod(scale, nullptr);
    if (factor > 0 && factor <= 1) options.bridgeTimeScale = factor;
  }
  options.automationWindow = [holder]() -> std::shared_ptr<shell::Window> {
    auto app = holder->app.lock();
    return app ? app->newestWindowOnUi() : nullptr;
  };
  auto channelSlot = std::make_shared<std::weak_ptr<shell::Channel>>();
  options.forwardCall = [channelSlot](const std::string& window, const std::string& method, const Json& args,
                                      const nbr::common::ContextPtr& ctx,
                                      std::function<void(nbr::common::Result<Json>)> done) {
    auto channel = channelSlot->lock();
    if (!channel) {
      done(nbr::common::fail("the program is quitting"));
      return;
    }
    // The registration lives as long as the call is pending: a page that cancels, or a window
    // that goes, stops the call in the resident program too.
    auto registration = std::make_shared<nbr::common::Context::Registration>();
    uint64_t id = channel->call(
        method, args, [registration, done = std::move(done)](nbr::common::Result<Json> r) { done(std::move(r)); },
        window);
    if (id == 0) return;
    std::weak_ptr<shell::Channel> weakChannel = channel;
    *registration = ctx->onDone([weakChannel, id] {
      if (auto ch = weakChannel.lock()) ch->cancel(id);
    });
  };
  auto created = shell::Application::create(std::move(options));
  if (!created) {
    nbr::common::logLine(created.error().text());
    return 1;
  }
  auto app = *created;
  holder->app = app;
  shell::bindShellMethods(*app);
  // Quitting is the resident program's decision.
  app->bindings().unbind("ApplicationQuit");

  std::string icon = app->options().iconPng;
  std::weak_ptr<shell::Application> weakApp = app;
  shell::Channel::Handlers handlers;
  handlers.onCall = [weakApp, channelSlot, icon](shell::ChannelCall call) {
    shell::postToUi([weakApp, channelSlot, icon, call = std::move(call)] {
      if (auto channel = channelSlot->lock()) handleRequest(weakApp, channel, icon, call);
    });
  };
  handlers.onEvent = [weakApp](shell::ChannelEvent event) {
    if (auto a = weakApp.lock()) a->emitRecord(std::move(event.text));
  };
  handlers.onClosed = [weakApp](const std::string&) {
    if (auto a = weakApp.lock()) a->quit();
  };
  auto channel = std::make_shared<shell::Channel>(fd, std::move(handlers));
  *channelSlot = channel;
  app->onWindowDestroyed([channelSlot](const std::string& name) {
    if (auto ch = channelSlot->lock()) (void)ch->emit(wc::kDestroyedEvent, Json(name));
  });

  auto status = app->run();
  *channelSlot = {};
  channel->close();
  channel.reset();
  if (!status) {
    nbr::common::logLine(status.error().text());
    return 1;
  }
  return *status;
}

}  // namespace

int main(int argc, char** argv) { return runWindowProcess(std::vector<std::string>(argv + 1, argv + argc)); }
