#pragma once

// A frameless webview window showing the embedded page. Every operation may be called from any
// thread: on the interface thread it runs inline, elsewhere it is handed over and waited for.
// A window that has been closed ignores further operations.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/context.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkEventButton GdkEventButton;
typedef struct _GdkEventMotion GdkEventMotion;

namespace nbr::shell {

class Application;

// Handed to the closing hook when the user closes the window; `cancel` keeps it open.
class ClosingEvent {
 public:
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  bool cancelled_ = false;
};

struct WindowOptions {
  std::string name;  // the page's identity, handed to it as window.nbrBridge.windowName
  std::string title;
  int width = 1024;
  int height = 768;
  int minWidth = 0;
  int minHeight = 0;
  bool frameless = false;
  uint8_t background[4] = {255, 255, 255, 255};  // red, green, blue, alpha
  std::string startPath = "/";                   // path (and query) on the embedded origin
  bool hidden = false;
  std::string iconPng;  // encoded PNG bytes; empty for none
  // Runs on the interface thread when the user closes the window (not for `close`). Given with
  // the options so creating a window never waits for the interface thread.
  std::function<void(ClosingEvent&)> closingHook;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& name() const { return options_.name; }

  void show();
  void hide();
  void restore();  // un-minimise
  void focus();    // raise and give the keyboard focus
  // Destroys the window and its webview without asking the closing hook.
  void close();
  // Closes as the user would: the closing hook may cancel it.
  void requestClose();
  void minimise();
  void toggleMaximise();
  bool isMaximised();
  struct Size {
    int width = 0, height = 0;
  };
  struct Position {
    int x = 0, y = 0;
  };
  Size size();
  void setSize(int width, int height);
  Position position();
  void setPosition(int x, int y);
  void centre();
  void setZoom(double level);
  bool isVisible();
  bool isClosed();
  // Starts moving the window with the pointer, from the last button press on the page.
  void startDrag();

  // The web view, for automation; interface thread only, null before it is built or once closed.
  WebKitWebView* webViewOnUi() const { return view_; }

 private:
  friend class Application;
  struct Private {};

 public:
  Window(Private, std::weak_ptr<Application> app, WindowOptions options);

 private:
  // Interface-thread halves.
  void build();
  void deliver(const std::string& script);
  void deliverEvent(const char* name);
  void handleMessage(const std::string& text);
  void finishCall(uint64_t id, const common::ContextPtr& ctx, const std::string& reply);
  void destroyed();
  bool onDelete();
  bool onPress(GdkEventButton* event);
  bool onMotion(GdkEventMotion* event);
  template <typename F>
  void onUi(F&& fn);
  void setIconSoon();

  std::weak_ptr<Application> app_;
  WindowOptions options_;
  // Interface thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool built_ = false;
  bool closed_ = false;
  std::map<uint64_t, common::ContextPtr> pendingCalls_;
  struct Press {
    int button = 0;
    int x = 0, y = 0;
    uint32_t time = 0;
  } lastPress_;
  bool maximised_ = false;
  bool onResizeEdge_ = false;  // the pointer shows a resize cursor
  bool minimiseOnShow_ = false;
  int webProcessRestarts_ = 0;
};

}  // namespace nbr::shell
