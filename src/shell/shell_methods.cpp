#include "shell/shell_methods.h"

#include "shell/application.h"

namespace nbr::shell {
namespace {

// Limit for text handed to the clipboard from the page.
constexpr size_t kMaxClipboardBytes = 4 * 1024 * 1024;

}  // namespace

void bindShellMethods(Application& app) {
  std::weak_ptr<Application> weak = app.weak_from_this();
  auto withWindow = [weak](const CallInfo& call, auto&& fn) -> common::Status {
    auto app = weak.lock();
    if (!app) return common::fail("the program is quitting");
    auto window = app->windowNamed(call.windowName);
    if (!window) return common::fail("the window is closed");
    fn(*window);
    return {};
  };
  Bindings& b = app.bindings();
  b.bind("WindowName", [](const CallInfo& call) { return call.windowName; });
  b.bind("WindowMinimise", [withWindow](const CallInfo& call) {
    return withWindow(call, [](Window& w) { w.minimise(); });
  });
  b.bind("WindowToggleMaximise", [withWindow](const CallInfo& call) {
    return withWindow(call, [](Window& w) { w.toggleMaximise(); });
  });
  b.bind("WindowIsMaximised", [weak](const CallInfo& call) -> common::Result<bool> {
    auto app = weak.lock();
    auto window = app ? app->windowNamed(call.windowName) : nullptr;
    if (!window) return common::fail("the window is closed");
    return window->isMaximised();
  });
  b.bind("WindowClose", [withWindow](const CallInfo& call) {
    return withWindow(call, [](Window& w) { w.requestClose(); });
  });
  b.bind("WindowStartDrag", [withWindow](const CallInfo& call) {
    return withWindow(call, [](Window& w) { w.startDrag(); });
  });
  b.bind("ClipboardSetText", [weak](const CallInfo&, std::string text) -> common::Status {
    if (text.size() > kMaxClipboardBytes) return common::fail("text too large for the clipboard");
    auto app = weak.lock();
    if (!app) return common::fail("the program is quitting");
    return app->setClipboardText(text);
  });
  b.bind("ClipboardGetText", [weak](const CallInfo&) -> common::Result<std::string> {
    auto app = weak.lock();
    if (!app) return common::fail("the program is quitting");
    return app->clipboardText();
  });
  b.bind("AppQuit", [weak](const CallInfo&) {
    if (auto app = weak.lock()) app->quit();
  });
}

}  // namespace nbr::shell
