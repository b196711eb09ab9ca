/*
 * Tests which desktop notices go out, with what text, and how they reach a notification server.
 * NotificationPolicy turns operation results, failures, warnings and update news into notices and
 * passes them to a sink; the policy tests put a recording sink and a hand-moved clock around it.
 * The server tests connect the sink to a NotificationDispatcher and start a python-dbusmock server
 * as a child process, then ask that server which calls it received. They need a session bus and
 * are skipped without one. In these tests the default main context is turned by spin, so a wait
 * has to go through it.
 */
#include "frontend/desktop_notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "shell/ui_thread.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
namespace bc = backendclient;

// Acts as both clock and sink for a policy. The time moves only when a test adds to now, so a
// window of minutes costs no waiting. The callbacks hold a pointer to this object, so it must stay
// in place for as long as the policy is used.
struct Recorder {
  std::vector<DesktopNotification> sent;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<NotificationPolicy> policy() {
    auto p = std::make_shared<NotificationPolicy>([this] { return now; });
    p->setSink([this](const DesktopNotification& n) { sent.push_back(n); });
    return p;
  }
};

// The id is fixed, so two results with the same action count as one operation seen twice. Failure
// fields stay empty until a test fills them in.
bc::OperationResult operation(bool ok, std::string action, std::string state, bool noop = false) {
  bc::OperationResult r;
  r.ok = ok;
  r.operation.id = "op-1";
  r.operation.action = std::move(action);
  r.operation.state = std::move(state);
  r.operation.noop = noop;
  return r;
}

// Version, generation and warning id are fixed, so two views with the same text describe the same
// warning. They show up in the key as 1.5.0|3|w1| followed by the text.
bc::ConnectionView withDnsWarning(std::string engine, std::string warning) {
  bc::ConnectionView v;
  v.Engine = std::move(engine);
  v.DaemonVersion = "1.5.0";
  v.Generation = 3;
  bc::ComponentStatus dns;
  dns.name = "dns";
  dns.warning = std::move(warning);
  dns.warningId = "w1";
  v.Components = std::vector<bc::ComponentStatus>{dns};
  return v;
}

TEST(NotificationPolicy, KeysAndTexts) {
  // One character of prefix, a dash and 16 hex digits make 18.
  EXPECT_EQ(notificationKey("x", "").size(), 18u);
  EXPECT_EQ(notificationKey("x", ""), "x-e3b0c44298fc1c14");  // SHA-256 of nothing

  Recorder rec;
  auto p = rec.policy();
  p->notifyEngineOperation(operation(true, "start", "succeeded"));
  p->notifyApplicationUpdate(true, true, "2.0.0", true);
  // The last argument selects the wording: true offers the automatic update, false asks for a
  // manual install. The version differs from the call before, since a repeated version would be
  // dropped.
  p->notifyApplicationUpdate(true, true, "2.0.1", false);
  p->notifyEngineFailure("caddy", "engine_failed", "boom");
  // No special title exists for this component, so the notice falls back to the general one.
  p->notifyEngineFailure("weird", "x", "y");
  p->notifyDNSDriverWarning(withDnsWarning("running", "已切换到兼容驱动"));
  // Stops the test on a wrong count, because the loop below runs over sent and would read past the
  // six rows of want.
  ASSERT_EQ(rec.sent.size(), 6u);
  struct Want {
    const char* title;
    const char* body;
  } want[] = {
      {"Nimbarra", "基础转发服务启动完成\n其他操作将在后台继续进行…"},
      {"Nimbarra - 发现新版本", "新版本 2.0.0 已发布，可在“关于”页下载并自动更新。"},
      {"Nimbarra - 发现新版本", "新版本 2.0.1 已发布，可在“关于”页下载更新包并手动安装。"},
      {"Nimbarra - 无法启动本地转发服务",
       "检测到关键服务错误，服务可能已停止工作。请打开主窗口检查运行状态和实时日志。"},
      {"Nimbarra - 服务运行异常", "检测到关键服务错误，服务可能已停止工作。请打开主窗口检查运行状态和实时日志。"},
      {"Nimbarra - DNS 驱动已切换", "已切换到兼容驱动"},
  };
  for (size_t i = 0; i < rec.sent.size(); ++i) {
    EXPECT_EQ(rec.sent[i].title, want[i].title) << i;
    EXPECT_EQ(rec.sent[i].body, want[i].body) << i;
  }
  EXPECT_EQ(rec.sent[0].id, notificationKey("engine-start", "op-1"));
  // Component, code and message all go into the key, so a failure that differs in one of them is a
  // separate notice.
  EXPECT_EQ(rec.sent[3].id, notificationKey("engine-error", "caddy|engine_failed|boom"));
  EXPECT_EQ(rec.sent[5].id, notificationKey("dns-driver-warning", "1.5.0|3|w1|已切换到兼容驱动"));
}

TEST(NotificationPolicy, Repeats) {
  struct Case {
    const char* name;
    std::function<void(NotificationPolicy&, Recorder&)> run;
    size_t notices;
  };
  Case cases[] = {
      {"same update twice",
       [](NotificationPolicy& p, Recorder&) {
         p.notifyApplicationUpdate(true, true, "2.0.0", true);
         p.notifyApplicationUpdate(true, true, "2.0.0", false);
       },
       1},
      {"update not available or failed",
       [](NotificationPolicy& p, Recorder&) {
         // Each of these three calls differs in one argument from a call that would send, so each
         // argument alone is enough to hold the notice back.
         p.notifyApplicationUpdate(true, false, "2.0.0", true);
         p.notifyApplicationUpdate(false, true, "2.0.0", true);
         p.notifyApplicationUpdate(true, true, "", true);
       },
       0},
      {"same failure within 300 s, then after",
       [](NotificationPolicy& p, Recorder& r) {
         p.notifyEngineFailure("dns", "engine_failed", "m");
         // The repeat at 299 s is dropped and the one at 300 s is sent. The dropped one must not
         // restart the window, or the third call would come only 1 s into it.
         r.now += 299s;
         p.notifyEngineFailure("dns", "engine_failed", "m");
         r.now += 1s;
         p.notifyEngineFailure("dns", "engine_failed", "m");
       },
       2},
      {"failure without component", [](NotificationPolicy& p, Recorder&) { p.notifyEngineFailure("", "c", "m"); }, 0},
      {"warning, stop, start with the same warning",
       [](NotificationPolicy& p, Recorder&) {
         p.notifyDNSDriverWarning(withDnsWarning("running", "w"));
         p.notifyDNSDriverWarning(withDnsWarning("running", "w"));
         // A stopped engine makes the policy forget the warning. The first and fourth views are
         // sent, the second is dropped as a repeat, and this one sends nothing.
         p.notifyDNSDriverWarning(withDnsWarning("stopped", "w"));
         p.notifyDNSDriverWarning(withDnsWarning("running", "w"));
       },
       2},
      {"no-op start",
       [](NotificationPolicy& p, Recorder&) { p.notifyEngineOperation(operation(true, "start", "succeeded", true)); },
       0},
      {"stop succeeded",
       [](NotificationPolicy& p, Recorder&) { p.notifyEngineOperation(operation(true, "stop", "succeeded")); }, 0},
      {"same start twice",
       [](NotificationPolicy& p, Recorder&) {
         p.notifyEngineOperation(operation(true, "start", "succeeded"));
         p.notifyEngineOperation(operation(true, "start", "succeeded"));
       },
       1},
      {"failed operation falls back to the result's fields",
       [](NotificationPolicy& p, Recorder& r) {
         auto op = operation(false, "start", "failed");
         // The component is set on the result and not on its operation, so the specific title
         // below proves that the policy looked there.
         op.failedComponent = "forwarder";
         p.notifyEngineOperation(op);
         ASSERT_EQ(r.sent.size(), 1u);
         EXPECT_EQ(r.sent[0].title, "Nimbarra - 无法监听服务端口");
       },
       1},
      {"trial preflight failures are the page's",
       [](NotificationPolicy& p, Recorder&) {
         auto op = operation(false, "start", "failed");
         op.failedComponent = "forwarder";
         // Differs from the row above only in this code, which is what keeps the notice back.
         op.errorCode = "trial_preflight_failed";
         p.notifyEngineOperation(op);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new policy, because the memory of earlier notices lives in it.
    Recorder rec;
    auto p = rec.policy();
    c.run(*p, rec);
    EXPECT_EQ(rec.sent.size(), c.notices);
  }

  // Without a sink nothing is sent and nothing remembered: the first notice after it is set goes out.
  Recorder rec;
  // Built directly because Recorder::policy() would set a sink at once.
  NotificationPolicy p([&] { return rec.now; });
  p.notifyApplicationUpdate(true, true, "3.0.0", true);
  p.setSink([&](const DesktopNotification& n) { rec.sent.push_back(n); });
  p.notifyApplicationUpdate(true, true, "3.0.0", true);
  EXPECT_EQ(rec.sent.size(), 1u);
}

// A flood of distinct daemon texts keeps at most kMaxKept notices: the oldest is forgotten (and
// may be shown again), the newest are still suppressed.
TEST(NotificationPolicy, KeptNoticesAreBounded) {
  Recorder rec;
  auto p = rec.policy();
  // One more than the policy keeps, so the flood pushes out exactly one notice, message 0.
  const size_t flood = NotificationPolicy::kMaxKept + 1;
  for (size_t i = 0; i < flood; ++i) {
    p->notifyEngineFailure("dns", "engine_failed", "message " + std::to_string(i));
    // Gives each notice its own time, so there is a single oldest one.
    rec.now += 1ms;
  }
  ASSERT_EQ(rec.sent.size(), flood);
  // Checked before message 0, because sending that one again changes the set of kept notices.
  p->notifyEngineFailure("dns", "engine_failed", "message " + std::to_string(flood - 1));
  EXPECT_EQ(rec.sent.size(), flood) << "the newest notice was forgotten";
  p->notifyEngineFailure("dns", "engine_failed", "message 0");
  EXPECT_EQ(rec.sent.size(), flood + 1) << "the oldest notice is still kept";
}

// The dispatcher against a real notification server on the private session bus this suite runs in.
class NotificationServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shell::adoptUiThread(); }
  void SetUp() override {
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
  }
  void TearDown() override {
    // Comes before the bus is released, since stopping the server polls the name's owner over it.
    stopServer();
    // bus is still null when SetUp skipped the test, and TearDown runs in that case too.
    if (bus) g_object_unref(bus);
  }
  // `capabilities`: space-separated, as the server reports them; nullptr: the template's own.
  void startServer(const char* capabilities = nullptr) {
    // The text is pasted into the JSON as it stands, so capabilities must not contain quotes or
    // backslashes.
    std::string params = capabilities ? std::string(R"({"capabilities": ")") + capabilities + "\"}" : "";
    pid = fork();
    if (pid == 0) {
      if (capabilities)
        execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-p",
              params.c_str(), nullptr);
      else
        execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", nullptr);
      // Reached only if execl fails. _exit leaves the child without running the exit handlers and
      // buffers copied from the test program; the parent then sees its wait time out.
      _exit(127);
    }
    // A running child is not yet a server that answers; owning the name on the bus is the sign
    // that it can be called.
    ASSERT_TRUE(spin([&] { return hasOwner(); }, 10s)) << "the notification server did not start";
  }
  // Does nothing without a running child, so TearDown may call it after a test already has. The
  // child is reaped, and then the bus must drop the name: otherwise the next startServer would
  // take the old owner for the new server and return too early.
  void stopServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
      spin([&] { return !hasOwner(); }, 5s);
    }
  }
  // Asks the bus daemon itself, so it works with no notification server present. A failed call
  // counts as no owner.
  bool hasOwner() {
    g_autoptr(GVariant) r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (r) g_variant_get(r, "(b)", &has);
    return has;
  }
  // The Notify calls the server received: (summary, body).
  std::vector<std::pair<std::string, std::string>> notifies() {
    std::vector<std::pair<std::string, std::string>> out;
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "GetCalls",
        nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // A failed call reads as an empty list, which lets callers poll this inside spin.
    if (!r) return out;
    g_autoptr(GVariant) calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      g_autoptr(GVariant) call = g_variant_get_child_value(calls, i);
      g_autoptr(GVariant) method = g_variant_get_child_value(call, 1);
      if (std::string(g_variant_get_string(method, nullptr)) != "Notify") continue;
      g_autoptr(GVariant) args = g_variant_get_child_value(call, 2);
      auto arg = [&](gsize n) {
        // The arguments come as an array of variants, so each one has to be unwrapped before its
        // string can be read.
        g_autoptr(GVariant) boxed = g_variant_get_child_value(args, n);
        g_autoptr(GVariant) v = g_variant_get_variant(boxed);
        return std::string(g_variant_get_string(v, nullptr));
      };
      // Notify takes the application name, the replaced id and the icon first, which puts the
      // summary at 3 and the body at 4.
      out.emplace_back(arg(3), arg(4));
    }
    return out;
  }
  // Makes the mock server emit the signal a real one sends when a notice is clicked: the notice's
  // id and the action key "default". g_variant_new takes over the builder, so nothing is left to
  // free.
  void click(guint32 id) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
        "EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
  }
  // Polls done every 10 ms and runs pending main loop events in between; returns false once limit
  // has passed. A done that stays false turns it into a plain wait during which events are still
  // handled.
  template <typename F>
  bool spin(F done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // FALSE keeps the iteration from blocking, so a quiet loop cannot hold up the deadline
      // check.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10000);
    }
    return true;
  }

  GDBusConnection* bus = nullptr;
  pid_t pid = -1;
};

TEST_F(NotificationServer, DeliversOncePerWindowAndAClickShowsTheWindow) {
  auto dispatcher = std::make_shared<NotificationDispatcher>();
  ASSERT_TRUE(dispatcher->serviceStartup(common::Context::background()));
  int shown = 0;
  dispatcher->setActivated([&] { ++shown; });
  Recorder rec;
  NotificationPolicy policy([&] { return rec.now; });
  policy.setSink([&](const DesktopNotification& n) { dispatcher->dispatch(n); });

  // No server yet: the notice is lost and the failed check is not remembered.
  policy.notifyApplicationUpdate(true, true, "9.9.9", true);
  // Lets the attempt without a server run its course first; a late delivery of 9.9.9 would upset
  // the count of one below.
  spin([] { return false; }, 300ms);

  startServer();
  policy.notifyEngineFailure("dns", "engine_failed", "m");
  policy.notifyEngineFailure("dns", "engine_failed", "m");  // inside the window: dropped
  ASSERT_TRUE(spin([&] { return notifies().size() >= 1; }, 5s));
  // A wrongly sent duplicate could arrive just after the first call, so the count is taken only
  // after a further wait.
  spin([] { return false; }, 200ms);
  auto got = notifies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "Nimbarra - 启动 DNS 重定向失败");
  EXPECT_EQ(got[0].second, "检测到关键服务错误，服务可能已停止工作。请打开主窗口检查运行状态和实时日志。");

  rec.now += 301s;
  policy.notifyEngineFailure("dns", "engine_failed", "m");
  ASSERT_TRUE(spin([&] { return notifies().size() == 2; }, 5s));

  click(99);  // not ours
  spin([] { return false; }, 200ms);
  EXPECT_EQ(shown, 0);
  // The mock numbers its notices from 1, so this is the first notice; a click on it still counts
  // after a second was sent.
  click(1);
  ASSERT_TRUE(spin([&] { return shown == 1; }, 5s));

  dispatcher->serviceShutdown();
  // A new version passes the policy, so a count that stays at two shows that the dispatcher sends
  // nothing after shutdown.
  policy.notifyApplicationUpdate(true, true, "9.9.10", true);
  spin([] { return false; }, 200ms);
  EXPECT_EQ(notifies().size(), 2u);
}

// The daemon's text is plain text: a server that renders markup gets it escaped, one that does
// not gets it as written.
TEST_F(NotificationServer, DaemonTextIsEscapedWhereTheServerRendersMarkup) {
  const std::string warning = R"(<a href="https://x.invalid">fix</a> & <b>now</b>)";
  for (const char* caps : {"body body-markup", "body"}) {
    SCOPED_TRACE(caps);
    startServer(caps);
    // Made anew for each server, so nothing learned about the previous server's capabilities
    // carries over.
    auto dispatcher = std::make_shared<NotificationDispatcher>();
    ASSERT_TRUE(dispatcher->serviceStartup(common::Context::background()));
    Recorder rec;
    NotificationPolicy policy([&] { return rec.now; });
    policy.setSink([&](const DesktopNotification& n) { dispatcher->dispatch(n); });
    bc::ConnectionView view = withDnsWarning("running", warning);
    policy.notifyDNSDriverWarning(view);
    ASSERT_TRUE(spin([&] { return notifies().size() == 1; }, 5s));
    EXPECT_EQ(notifies()[0].second, std::string(caps) == "body"
                                        ? warning
                                        : "&lt;a href=&quot;https://x.invalid&quot;&gt;fix&lt;/a&gt; "
                                          "&amp; &lt;b&gt;now&lt;/b&gt;");
    dispatcher->serviceShutdown();
    stopServer();
  }
}

}  // namespace
}  // namespace nbr::frontend
