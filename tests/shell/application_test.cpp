// The shell against a real X server and session bus (run under xvfb-run and dbus-run-session).

#include "shell/application.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "shell/ui_thread.h"

namespace nbr::shell {
namespace {

class RecordingService : public Service {
 public:
  RecordingService(std::string name, std::vector<std::string>& log, bool fail)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string serviceName() const override { return name_; }
  common::Status serviceStartup(const common::ContextPtr&) override {
    log_.push_back("start " + name_);
    if (fail_) return common::fail("refused");
    return {};
  }
  void serviceShutdown() override { log_.push_back("stop " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_;
};

ApplicationOptions options() {
  ApplicationOptions o;
  o.name = o.programName = "nbr-shell-test";
  o.resourceRoot = "/nbr/none";
  return o;
}

TEST(Application, ServicesStartInOrderAndStopInReverse) {
  std::vector<std::string> log;
  auto app = Application::create(options());
  ASSERT_TRUE(app) << app.error().text();
  (*app)->addService(std::make_shared<RecordingService>("a", log, false));
  (*app)->addService(std::make_shared<RecordingService>("b", log, false));
  (*app)->onStarted([&] {
    log.push_back("started");
    // Quit from another thread, as the page's quit does.
    std::thread([a = *app] { a->quit(); }).detach();
  });
  (*app)->onShutdown([&] { log.push_back("shutdown hook"); });
  auto rc = (*app)->run();
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "started", "stop b", "stop a", "shutdown hook"}));
}

// The session ending stops the services in order, as a quit does, and the run returns normally.
TEST(Application, ATerminationSignalQuitsInOrder) {
  std::vector<std::string> log;
  auto app = Application::create(options());
  ASSERT_TRUE(app) << app.error().text();
  (*app)->addService(std::make_shared<RecordingService>("a", log, false));
  (*app)->onStarted([&] { std::thread([] { kill(getpid(), SIGTERM); }).detach(); });
  (*app)->onShutdown([&] { log.push_back("shutdown hook"); });
  auto rc = (*app)->run();
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "stop a", "shutdown hook"}));
}

TEST(Application, AFailingServiceEndsTheRunWithItsError) {
  std::vector<std::string> log;
  auto app = Application::create(options());
  ASSERT_TRUE(app) << app.error().text();
  (*app)->addService(std::make_shared<RecordingService>("a", log, false));
  (*app)->addService(std::make_shared<RecordingService>("b", log, true));
  (*app)->addService(std::make_shared<RecordingService>("c", log, false));
  (*app)->onStarted([&] { log.push_back("started"); });
  auto rc = (*app)->run();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().text(), "b start-up: refused");
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop a"}));
}

TEST(Application, WindowsAreCreatedWithoutWaitingForTheInterfaceThread) {
  auto app = Application::create(options());
  ASSERT_TRUE(app) << app.error().text();
  std::mutex managerLock;  // stands for a window manager's lock
  std::atomic<bool> created{false};
  std::shared_ptr<Window> window;
  (*app)->onStarted([&] {
    std::thread([&] {
      std::lock_guard hold(managerLock);
      WindowOptions o;
      o.name = "w-1";
      o.hidden = true;
      window = (*app)->createWindow(o);  // must not wait: the interface thread wants the lock
      created = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }).detach();
    // The interface thread blocks on the lock the creating worker holds.
    while (!created) std::this_thread::yield();
    std::lock_guard wait(managerLock);
    postToUi([&] {
      // Operations from the interface thread run inline, so hiding here cannot deadlock.
      EXPECT_FALSE(window->isVisible());
      window->show();
      EXPECT_TRUE(window->isVisible());
      window->hide();
      EXPECT_FALSE(window->isVisible());
      std::thread([&] {
        // From a worker the same operations are handed over and waited for.
        window->show();
        EXPECT_TRUE(window->isVisible());
        window->close();
        EXPECT_TRUE(window->isClosed());
        window->show();  // a closed window ignores further operations
        (*app)->quit();
      }).detach();
    });
  });
  auto rc = (*app)->run();
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_TRUE(created);
}

// The icon is decoded off the interface thread; it reaches a window that is still there and is
// dropped for one that closed in the meantime.
TEST(Application, TheWindowIconFollowsTheWindow) {
  auto app = Application::create(options());
  ASSERT_TRUE(app) << app.error().text();
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(square, 0x3366ccff);
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(square, &png, &size, "png", nullptr, nullptr));
  g_object_unref(square);
  WindowOptions o;
  o.hidden = true;
  o.iconPng.assign(png, size);
  g_free(png);

  std::shared_ptr<Window> kept, closed;
  int iconWidth = 0;
  (*app)->onStarted([&] {
    o.name = "kept";
    kept = (*app)->createWindow(o);
    o.name = "closed";
    closed = (*app)->createWindow(o);
    closed->close();
    std::thread([&] {
      for (int i = 0; i < 3000 && iconWidth == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runOnUi([&] {
          GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(kept->webViewOnUi()));
          if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(top))) iconWidth = gdk_pixbuf_get_width(icon);
        });
      }
      // Time for the closed window's decode to finish as well.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (*app)->quit();
    }).detach();
  });
  auto rc = (*app)->run();
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(iconWidth, 16);
  EXPECT_TRUE(closed->isClosed());
}

}  // namespace
}  // namespace nbr::shell
