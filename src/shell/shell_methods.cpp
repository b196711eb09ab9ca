/*
 * Fills a method table with the calls a page can make on its own window, the clipboard and the
 * program. Apart from WindowName, the window methods look their window up by the name in the call
 * each time, so nothing here holds a window between calls, and one that has closed gives an error.
 * Sizes, positions, zoom levels and clipboard text are checked against fixed limits before that
 * lookup.
 */
#include "shell/shell_methods.h"

#include "shell/application.h"
#include "shell/os_release.h"

namespace nbr::shell {
namespace {

// Limit for text handed to the clipboard from the page.
constexpr size_t kMaxClipboardBytes = 4 * 1024 * 1024;
// Window geometry the page may ask for.
constexpr int kMaxWindowExtent = 16384;
constexpr double kMinZoom = 0.25, kMaxZoom = 5.0;

}  // namespace

void bindShellMethods(Application& app) { bindShellMethods(app.bindings(), app.weak_from_this()); }

// The lambdas keep a weak pointer, since a strong one stored in the program's own table could keep
// the program alive. Both lookup helpers are captured by copy, because the bound methods outlive
// this function.
void bindShellMethods(Bindings& b, std::weak_ptr<Application> weak) {
  auto withWindow = [weak](const CallInfo& call, auto&& fn) -> common::Status {
    auto app = weak.lock();
    if (!app) return common::fail("the program is quitting");
    auto window = app->windowNamed(call.windowName);
    if (!window) return common::fail("the window is closed");
    fn(*window);
    return {};
  };
  b.bind("WindowName", [](const CallInfo& call) { return call.windowName; });
  b.bind("WindowMinimise",
         [withWindow](const CallInfo& call) { return withWindow(call, [](Window& w) { w.minimise(); }); });
  b.bind("WindowToggleMaximise",
         [withWindow](const CallInfo& call) { return withWindow(call, [](Window& w) { w.toggleMaximise(); }); });
  // withWindow passes on only success or an error, so methods that return a value look the window
  // up themselves.
  b.bind("WindowIsMaximised", [weak](const CallInfo& call) -> common::Result<bool> {
    auto app = weak.lock();
    auto window = app ? app->windowNamed(call.windowName) : nullptr;
    if (!window) return common::fail("the window is closed");
    return window->isMaximised();
  });
  auto window = [weak](const CallInfo& call) -> common::Result<std::shared_ptr<Window>> {
    auto app = weak.lock();
    auto w = app ? app->windowNamed(call.windowName) : nullptr;
    if (!w) return common::fail("the window is closed");
    return w;
  };
  b.bind("WindowGetSize", [window](const CallInfo& call) -> common::Result<Json> {
    auto size = TRY(window(call))->size();
    return Json{{"width", size.width}, {"height", size.height}};
  });
  b.bind("WindowSetSize", [window](const CallInfo& call, int width, int height) -> common::Status {
    // Both limits are included: 1 and 16384 pass, 0 and 16385 are refused.
    if (width < 1 || height < 1 || width > kMaxWindowExtent || height > kMaxWindowExtent)
      return common::fail("window size out of range");
    TRY(window(call))->setSize(width, height);
    return {};
  });
  b.bind("WindowGetPosition", [window](const CallInfo& call) -> common::Result<Json> {
    auto position = TRY(window(call))->position();
    return Json{{"x", position.x}, {"y", position.y}};
  });
  b.bind("WindowSetPosition", [window](const CallInfo& call, int x, int y) -> common::Status {
    // Negative coordinates are accepted down to -16384, as a window may lie partly left of or
    // above the screen origin.
    if (x < -kMaxWindowExtent || y < -kMaxWindowExtent || x > kMaxWindowExtent || y > kMaxWindowExtent)
      return common::fail("window position out of range");
    TRY(window(call))->setPosition(x, y);
    return {};
  });
  b.bind("WindowCentre",
         [withWindow](const CallInfo& call) { return withWindow(call, [](Window& w) { w.centre(); }); });
  b.bind("WindowSetZoom", [window](const CallInfo& call, double level) -> common::Status {
    // The condition is negated so that NaN, for which both comparisons are false, is refused too;
    // testing for below or above the range would let it through.
    if (!(level >= kMinZoom && level <= kMaxZoom)) return common::fail("zoom level out of range");
    TRY(window(call))->setZoom(level);
    return {};
  });
  b.bind("WindowClose",
         [withWindow](const CallInfo& call) { return withWindow(call, [](Window& w) { w.requestClose(); }); });
  b.bind("WindowStartDrag",
         [withWindow](const CallInfo& call) { return withWindow(call, [](Window& w) { w.startDrag(); }); });
  b.bind("ClipboardSetText", [weak](const CallInfo&, std::string text) -> common::Status {
    // Counts bytes, not characters: 4194304 bytes pass, one more is refused.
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
  b.bind("SystemInformation", [](const CallInfo&) -> common::Result<common::Json> {
    OsRelease os = TRY(readOsRelease());
    return common::Json{{"id", os.id}, {"name", os.name}, {"branding", os.branding}};
  });
  // With the program already gone there is nothing to quit, so this returns without an error.
  b.bind("ApplicationQuit", [weak](const CallInfo&) {
    if (auto app = weak.lock()) app->quit();
  });
}

}  // namespace nbr::shell
