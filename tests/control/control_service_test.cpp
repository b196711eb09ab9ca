/*
 * Drives the frontend control service against a simulated daemon and checks what a caller gets
 * back. Most tests build a service through the fixture, set faults or outcomes on the daemon, make
 * a call, then compare the answer with the daemon's journal of received requests. Fake service and
 * login adapters stand in for the installation, and gates built on a condition variable keep a
 * call in flight for as long as a test needs. Journal checks count what arrived since the last
 * clear, so tests clear it just before the step they measure. Tests that quit the service first
 * wait until the request has reached the daemon, so that the quit meets a call in progress.
 */
#include "frontend/control/control_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "sim_fixture.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
namespace bc = backendclient;

// A service adapter that only reports a status; it declares that the installation may change
// behind the program's back, so the manager asks it every time and a test can change it.
class StatusOnlyAdapter : public serviceinstall::Adapter {
 public:
  serviceinstall::ActionResult Install(const common::ContextPtr&) override { return {}; }
  serviceinstall::ActionResult Uninstall(const common::ContextPtr&) override { return {}; }
  serviceinstall::ActionResult Restart(const common::ContextPtr&) override { return {}; }
  serviceinstall::ActionResult OpenApprovalSettings(const common::ContextPtr&) override { return {}; }
  bool StatusCanChangeExternally() override { return true; }
};

class FixedServiceStatus : public StatusOnlyAdapter {
 public:
  // Sets the state alone; the rest of the snapshot keeps its defaults.
  explicit FixedServiceStatus(std::string state) { snapshot.State = std::move(state); }
  serviceinstall::Snapshot Status(const common::ContextPtr&) override { return snapshot; }
  // Public so that a test can keep its own pointer to the adapter and change the answer between
  // two calls of the service.
  serviceinstall::Snapshot snapshot;
};

// Holds a call until the test releases it (or `limit` passes), and lets the test wait until the
// call has arrived.
class CallGate {
 public:
  // wait_for gives up the mutex while it sleeps, which is what lets waitUntilArrived and release
  // get in. The predicate covers spurious wakeups and a release that came before the arrival: then
  // the call passes straight through.
  void arriveAndHold(std::chrono::milliseconds limit = std::chrono::hours(1)) {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [&] { return released_; });
  }
  // Has no time limit. It returns at once if the call arrived earlier, because arrived_ is never
  // set back.
  void waitUntilArrived() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  // Opens the gate for good: released_ stays true, so later arrivals do not wait and a second
  // release does no harm.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both flags. They are set under it before the notification, so a waiter cannot check the
  // flag, miss the change and then sleep on.
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

// Answers a service query only once the test releases it, so an engine start or reload holds
// the lifecycle gate exactly as long as the test wants.
class HeldServiceStatus : public StatusOnlyAdapter {
 public:
  serviceinstall::Snapshot Status(const common::ContextPtr&) override {
    // Uses the default limit of one hour, so in practice a test has to release the gate itself.
    gate_.arriveAndHold();
    return {};
  }
  void waitUntilAsked() { gate_.waitUntilArrived(); }
  void release() { gate_.release(); }

 private:
  CallGate gate_;
};

// Opens the gate when the scope ends, also when a failed ASSERT returns early. Declare it after
// the future of the held call: locals are destroyed in reverse order, and the destructor of a
// std::async future waits for its task, which would otherwise still be sitting at the gate.
struct ReleaseOnExit {
  HeldServiceStatus& held;
  ~ReleaseOnExit() { held.release(); }
};

// Each test gets its daemon and client options from the base fixture; the helpers here add the
// service under test and ways to observe it.
class ControlServiceTest : public testing::SimDaemonTest {
 protected:
  // Points the client at the simulated daemon's descriptor and credential file. Without an
  // argument the service runs with default parts, so it has no service manager or login entry
  // manager of its own.
  std::shared_ptr<ControlService> service(ControlServiceParts parts = {}) {
    return std::make_shared<ControlService>(bc::Config{daemon_->descriptorPath(), options_.credentialFile, {}},
                                            std::move(parts));
  }

  // Wraps the adapter in a real manager, so the manager's caching and state handling are exercised
  // along with the service.
  std::shared_ptr<ControlService> service(std::shared_ptr<serviceinstall::Adapter> adapter) {
    ControlServiceParts parts;
    parts.serviceManager = std::make_shared<serviceinstall::Manager>(std::move(adapter));
    return service(std::move(parts));
  }

  // Counts exact matches of the target. The comparison yields a bool, which adds 1 for a match and
  // 0 otherwise.
  size_t requestsTo(const std::string& target) const {
    size_t n = 0;
    for (const auto& e : daemon_->journal()) n += e.target == target;
    return n;
  }

  // Polls until the operation leaves "running" or a query fails. 200 rounds with 20 ms pauses give
  // about 4 s plus the time of the calls; after that the last answer, still "running", is returned
  // and the caller's check of the state fails.
  bc::OperationResult waitForOperation(ControlService& s, const std::string& id) {
    bc::OperationResult r;
    for (int i = 0; i < 200; ++i) {
      r = s.GetEngineOperation("auto", id);
      if (!r.ok || r.operation.state != "running") return r;
      std::this_thread::sleep_for(20ms);
    }
    return r;
  }
};

// Start-up points a managed login entry at the running program; without a manager the two
// methods answer that it is unavailable, echoing what was asked.
TEST_F(ControlServiceTest, LoginEntryAtStartupAndWithoutAManager) {
  // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the directory's real name.
  char tmpl[] = "/tmp/nbr-control-login-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path home = tmpl;
  std::filesystem::create_directories(home / "autostart");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before start-up reads it. The entry names the old program and is hidden, and the hidden
  // flag has to survive the change to the new path.
  std::ofstream(home / "autostart/nimbarra-v15.desktop") << uistartup::renderEntry("/old/frontend", true);
  ControlServiceParts parts;
  parts.reconcileAtStartup = false;
  // The callback refers to home by reference; home is declared before parts and the service, so it
  // outlives both.
  parts.uiStartup = std::make_shared<uistartup::Manager>(
      std::make_shared<uistartup::LinuxAdapter>([&] { return common::Result<std::string>(home.string()); },
                                                [] { return common::Result<std::string>("/new/frontend"); }));
  auto s = service(parts);
  auto run = common::Context::withCancel(common::Context::background());
  ASSERT_TRUE(s->serviceStartup(run));
  uistartup::Result status = s->GetUIStartupStatus();
  EXPECT_EQ(status.state, "enabled");
  EXPECT_TRUE(status.startupHidden);
  run->cancel();
  s->serviceShutdown();
  std::filesystem::remove_all(home);

  ControlServiceParts none;
  none.reconcileAtStartup = false;
  auto bare = service(none);
  // The values 42 and hidden are unlike the usual defaults, so finding them in the answer shows
  // that they were echoed.
  uistartup::Result r = bare->SetUIStartup(true, true, 42);
  EXPECT_EQ(r.state, "repair_required");
  EXPECT_EQ(r.errorCode, "ui_startup_unavailable");
  EXPECT_EQ(r.message, "前端登录启动管理器不可用");
  EXPECT_TRUE(r.startupHidden);
  EXPECT_EQ(r.startupDelaySeconds, 42);
  EXPECT_EQ(bare->GetUIStartupStatus().errorCode, "ui_startup_unavailable");
}

// A login entry operation that takes as long as the test wants.
class HeldLoginEntry : public uistartup::Adapter {
 public:
  uistartup::Result status() override { return {}; }
  uistartup::Result enable(bool, int64_t) override {
    // The 3 s limit lets the operation end by itself if the test stops early. It is also well
    // above the 1 s bound of the test below, so a quick answer there cannot come from this
    // operation having finished.
    gate_.arriveAndHold(3s);
    return {};
  }
  uistartup::Result disable() override { return {}; }
  common::Status reconcile() override { return {}; }
  void waitUntilEntered() { gate_.waitUntilArrived(); }
  void release() { gate_.release(); }

 private:
  CallGate gate_;
};

// While one login entry operation hangs, the others give up at their deadlines.
TEST_F(ControlServiceTest, LoginEntryCallsEndAtTheirDeadlines) {
  auto held = std::make_shared<HeldLoginEntry>();
  ControlServiceParts parts;
  parts.reconcileAtStartup = false;
  parts.uiStartup = std::make_shared<uistartup::Manager>(held);
  // At 100 ms each, the three waiting calls need about 0.3 s together, so all of them run out
  // while the 3 s hold is still on.
  ControlDeadlines deadlines;
  deadlines.uiStartupStatus = 100ms;
  deadlines.setUIStartup = 100ms;
  auto s = std::make_shared<ControlService>(bc::Config{daemon_->descriptorPath(), options_.credentialFile, {}}, parts,
                                            deadlines);
  auto hanging = std::async(std::launch::async, [&] { return s->SetUIStartup(true, false, 10); });
  // The first operation must already be inside the adapter; otherwise one of the calls below could
  // get there first and have nothing to wait for.
  held->waitUntilEntered();
  struct Case {
    const char* what;
    std::function<uistartup::Result()> call;
    // Status, enable and disable each report the same timeout under their own error code, and
    // enable also puts its own text in front of the message.
    const char* code;
    const char* message;
  } cases[] = {
      {"status", [&] { return s->GetUIStartupStatus(); }, "ui_startup_entry_invalid", "等待登录启动项的其他操作超时"},
      {"enable", [&] { return s->SetUIStartup(true, true, 20); }, "ui_startup_register_failed",
       "写入前端登录启动项失败：等待登录启动项的其他操作超时"},
      {"disable", [&] { return s->SetUIStartup(false, true, 20); }, "ui_startup_unregister_failed",
       "等待登录启动项的其他操作超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    uistartup::Result r = c.call();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.state, "repair_required");
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  held->release();
  // Joins the held call; its result is not part of the test.
  hanging.get();
}

TEST_F(ControlServiceTest, StatusOfARunningDaemon) {
  // The installation reports itself offline while the daemon answers; the view must follow the
  // daemon and show the service as online.
  auto s = service(std::make_shared<FixedServiceStatus>("installed_offline"));
  bc::ConnectionView view = s->GetStatus("auto");
  EXPECT_EQ(view.Connection, "online");
  EXPECT_EQ(view.ServiceState, "online");
  EXPECT_TRUE(view.ServiceInstalled);
  EXPECT_TRUE(view.Compatible);
}

// The service status is cached between the program's own actions. A terminal command run by the
// user changes the installation behind it; the daemon going and coming back is what the program
// sees of that, and the next status reads the installation again.
TEST_F(ControlServiceTest, ConnectionChangeDropsTheCachedServiceStatus) {
  // Overrides the external-change answer to false, which lets the manager cache, and counts how
  // often the cache is filled again.
  class CountingStatus : public FixedServiceStatus {
   public:
    CountingStatus() : FixedServiceStatus("not_installed") {}
    serviceinstall::Snapshot Status(const common::ContextPtr& ctx) override {
      ++reads;
      return FixedServiceStatus::Status(ctx);
    }
    bool StatusCanChangeExternally() override { return false; }
    std::atomic<int> reads = 0;
  };
  auto adapter = std::make_shared<CountingStatus>();
  auto s = service(adapter);
  EXPECT_FALSE(s->GetStatus("auto").ServiceInstalled);
  EXPECT_FALSE(s->GetStatus("auto").ServiceInstalled);
  EXPECT_EQ(adapter->reads, 1) << "a steady connection keeps the cache";

  // The state text stays "not_installed"; only the version is filled in, and that has to be enough
  // for the service to count as installed once the status is read again.
  adapter->snapshot.InstalledVersion = "15.0.9";
  // Losing the daemon is the first connection change and causes read 2; its return below is the
  // second and causes read 3. The last status sees no change, so the count stays at 3.
  daemon_.reset();
  EXPECT_NE(s->GetStatus("auto").Connection, "online");
  EXPECT_EQ(adapter->reads, 2);
  startDaemon();
  bc::ConnectionView back = s->GetStatus("auto");
  EXPECT_EQ(back.Connection, "online");
  EXPECT_TRUE(back.ServiceInstalled) << "the installation made outside the program is not shown";
  EXPECT_EQ(adapter->reads, 3);
  (void)s->GetStatus("auto");
  EXPECT_EQ(adapter->reads, 3);
}

TEST_F(ControlServiceTest, OlderDaemonNeedsAHandoffAndCannotStart) {
  // An older daemon still answers, so the connection is online; it is the version that makes the
  // view incompatible and asks for repair.
  daemon_->setVersions("15.0.8", "1.0");
  auto s = service(std::make_shared<FixedServiceStatus>("installed_offline"));
  bc::ConnectionView view = s->GetStatus("auto");
  EXPECT_EQ(view.Connection, "online");
  EXPECT_EQ(view.ServiceState, "repair_required");
  EXPECT_EQ(view.ErrorCode, "daemon_version_mismatch");
  EXPECT_FALSE(view.Compatible);

  daemon_->clearJournal();
  bc::OperationResult start = s->RunEngineAction("auto", "start", "engine-start-1");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.errorCode, "daemon_version_mismatch");
  // The sum is zero only if neither request was sent: the start is refused before the preflight,
  // not after it.
  EXPECT_EQ(requestsTo("/v1/trial/prepare") + requestsTo("/v1/engine/start"), 0u);
  // Stopping stays possible.
  EXPECT_TRUE(s->RunEngineAction("auto", "stop", "engine-stop-1").ok);
}

TEST_F(ControlServiceTest, StartRunsThePreflightThenTheOperation) {
  daemon_->setEngineOutcome(50, true);
  auto s = service();
  // Stops the engine first so that the later start has real work to do; this is why noop is
  // expected to be false below.
  ASSERT_EQ(waitForOperation(*s, s->RunEngineAction("auto", "stop", "engine-stop-0").operationId).operation.state,
            "succeeded");
  daemon_->clearJournal();
  bc::OperationResult start = s->RunEngineAction("auto", "start", "engine-start-abc");
  ASSERT_TRUE(start.ok) << start.message;
  ASSERT_FALSE(start.operationId.empty());
  auto journal = daemon_->journal();
  // Status queries may be mixed in, so only the POST targets are kept. Comparing the whole list
  // checks the order too: the preflight comes before the start, and each is sent once.
  std::vector<std::string> posts;
  for (const auto& e : journal) {
    if (e.method == "POST") posts.push_back(e.target);
  }
  EXPECT_EQ(posts, (std::vector<std::string>{"/v1/trial/prepare", "/v1/engine/start"}));
  bc::OperationResult started = waitForOperation(*s, start.operationId);
  EXPECT_EQ(started.operation.state, "succeeded");
  EXPECT_FALSE(started.operation.noop);
  EXPECT_EQ(s->GetStatus("auto").Engine, "running");

  // The reload goes first, while the engine started above is still running; the stop ends the
  // sequence.
  for (const char* action : {"reload", "stop"}) {
    bc::OperationResult r = s->RunEngineAction("auto", action, std::string("engine-") + action);
    ASSERT_TRUE(r.ok) << action << ": " << r.message;
    EXPECT_EQ(waitForOperation(*s, r.operationId).operation.state, "succeeded");
  }
  EXPECT_EQ(requestsTo("/v1/trial/prepare"), 1u);  // only a start checks first
}

TEST_F(ControlServiceTest, FailedPreflightSendsNoAction) {
  daemon_->setTrialFailure(true, "forwarder", "listen tcp 127.0.0.1:443: bind: address already in use");
  auto s = service();
  daemon_->clearJournal();
  bc::OperationResult start = s->RunEngineAction("auto", "start", "engine-start-2");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.errorCode, "trial_preflight_failed");
  EXPECT_EQ(start.failedComponent, "forwarder");
  // The user's message is put together from the component and the daemon's error text, each on its
  // own line below the heading.
  EXPECT_EQ(start.message,
            "检测到关键服务错误\n组件：forwarder\n错误：listen tcp 127.0.0.1:443: bind: address already in use");
  // No operation was created, so there is no id a caller could poll.
  EXPECT_TRUE(start.operationId.empty());
  EXPECT_EQ(requestsTo("/v1/engine/start"), 0u);
}

TEST_F(ControlServiceTest, FailedOperationReportsItsComponent) {
  auto s = service();
  // The simulated engine runs from the start; a start of a running engine has nothing to do.
  ASSERT_EQ(waitForOperation(*s, s->RunEngineAction("auto", "stop", "engine-stop-0").operationId).operation.state,
            "succeeded");
  // Set only after the stop has finished, so that the failure applies to the start and not to the
  // preparation.
  daemon_->setEngineOutcome(30, false, "proxy", "listen failed");
  bc::OperationResult start = s->RunEngineAction("auto", "start", "engine-start-3");
  // The action itself is accepted; the failure shows up later, in the operation that the id leads
  // to.
  ASSERT_TRUE(start.ok) << start.message;
  bc::OperationResult done = waitForOperation(*s, start.operationId);
  EXPECT_EQ(done.operation.state, "failed");
  EXPECT_EQ(done.operation.failedComponent, "proxy");
  EXPECT_EQ(done.operation.detail, "listen failed");
}

TEST_F(ControlServiceTest, OneLifecycleActionAtATime) {
  // The first action holds the gate until the test lets its service query answer.
  auto held = std::make_shared<HeldServiceStatus>();
  auto s = service(held);
  auto first = std::async(std::launch::async, [&] { return s->RunEngineAction("auto", "reload", "engine-reload-a"); });
  ReleaseOnExit guard{*held};
  // Without this wait the second action could take the gate first, and the wrong one would be
  // refused.
  held->waitUntilAsked();
  // Refused, not queued: it answers while the first action still holds the gate.
  auto second = std::async(std::launch::async, [&] { return s->RunEngineAction("auto", "stop", "engine-stop-b"); });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  bc::OperationResult refused = second.get();
  EXPECT_EQ(refused.errorCode, "application_action_in_progress");
  EXPECT_EQ(refused.message, "程序正在执行其他服务操作");
  held->release();
  EXPECT_TRUE(first.get().ok);
  // Checked after the first action has ended: a stop that had been queued instead of refused would
  // have a request here.
  EXPECT_EQ(requestsTo("/v1/engine/stop"), 0u);

  // A closed gate gives the same answer as a busy one, so callers need no separate case for it.
  s->lifecycleGate().close();
  EXPECT_EQ(s->RunEngineAction("auto", "stop", "engine-stop-c").errorCode, "application_action_in_progress");
}

TEST_F(ControlServiceTest, ServiceAndHandoffStatesBlockStartAndReload) {
  auto restarting = std::make_shared<FixedServiceStatus>("restarting");
  auto s = service(restarting);
  EXPECT_EQ(s->RunEngineAction("auto", "reload", "k1").errorCode, "service_action_in_progress");
  // Takes effect on the next query because this adapter declares that its status can change
  // externally, so the manager does not cache it. From here on, only the handoff can block an
  // action.
  restarting->snapshot.State = "installed_offline";
  // A handoff that sits in its committing phase until the test lets it end.
  std::promise<void> release;
  // A shared future can be copied into the callback, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> committing;
  s->handoff().startBackendHandoff([&, released](const common::ContextPtr&) -> common::Status {
    s->handoff().setBackendHandoffPhase("committing", false);
    committing.set_value();
    released.wait();
    return {};
  });
  // Ensures that the phase has been set before the actions below are tried.
  committing.get_future().wait();
  daemon_->clearJournal();
  EXPECT_EQ(s->RunEngineAction("auto", "start", "k2").errorCode, "backend_handoff_in_progress");
  EXPECT_TRUE(daemon_->journal().empty());  // refused before any query
  EXPECT_TRUE(s->RunEngineAction("auto", "stop", "k3").ok);
  EXPECT_EQ(s->GetStatus("auto").ServiceState, "upgrading");
  release.set_value();
}

TEST_F(ControlServiceTest, UnconfiguredClientAnswersWithoutIO) {
  // The constructor receives an error in place of a configuration. The daemon of the fixture is
  // running, so the empty journal at the end shows that no call tried to reach it.
  ControlService s(common::fail("no home directory"), {});
  EXPECT_TRUE(s.initErr());
  daemon_->clearJournal();
  bc::ConfigResult config = s.GetConfig("auto");
  EXPECT_FALSE(config.ok);
  EXPECT_EQ(config.errorCode, "platform_paths_unavailable");
  EXPECT_EQ(config.message, "无法定位控制服务目录");
  EXPECT_EQ(s.RunEngineAction("auto", "start", "k").errorCode, "platform_paths_unavailable");
  // The id asked for comes back even in the error answer, so a caller can still match the answer
  // to its operation.
  EXPECT_EQ(s.GetEngineOperation("auto", "op-1").operationId, "op-1");
  EXPECT_EQ(s.GetStatus("auto").ServiceState, "repair_required");
  EXPECT_TRUE(daemon_->journal().empty());
}

TEST_F(ControlServiceTest, CancelledDNSTestEndsEarly) {
  simdaemon::Fault hang = fault("/v1/dns/upstreams/test", "*");
  hang.hang = true;
  daemon_->addFault(hang);
  auto s = service();
  // The context is shared by the call and the cancelling thread, which keeps its own copy of the
  // pointer.
  auto call = common::Context::withCancel(common::Context::background());
  std::thread canceller([call] {
    // The pause gives the request time to reach the hanging route, so that a waiting call is
    // cancelled.
    std::this_thread::sleep_for(200ms);
    call->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  bc::DNSUpstreamTestResult r = s->TestDNSUpstreams(call, "ipc", bc::DNSUpstreamSettings{});
  // Joined before the checks: destroying a thread that is still joinable would terminate the
  // program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(r.errorCode, "canceled");
  EXPECT_EQ(r.message, "请求已取消");
}

TEST_F(ControlServiceTest, ForwardsConfigurationAndBoundMethodsByName) {
  auto s = service();
  shell::Bindings bindings;
  s->bindMethods(bindings);
  shell::CallInfo call{"main", common::Context::background()};
  auto config = bindings.call("GetConfig", call, common::Json::array({"auto"}));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ((*config)["ok"], true);
  // Saving needs the revision the settings were read at; the same number is used twice below on
  // purpose.
  uint64_t revision = (*config)["config"]["revision"].get<uint64_t>();
  common::Json settings = (*config)["config"]["settings"];
  auto saved = bindings.call("SaveConfig", call, common::Json::array({"auto", revision, settings}));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], true);
  // The first save moved the revision on, so this one is stale. The binding call itself succeeds,
  // and the conflict is reported inside the answer.
  auto stale = bindings.call("SaveConfig", call, common::Json::array({"auto", revision, settings}));
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["conflict"], true);
  // Bad arguments are refused by the binding, not passed on.
  EXPECT_FALSE(bindings.call("SaveConfig", call, common::Json::array({"auto", -1, settings})));
  // The third argument, the operation key, is missing.
  EXPECT_FALSE(bindings.call("RunEngineAction", call, common::Json::array({"auto", "start"})));
  for (const char* name : {"GetStatus", "RunEngineAction", "GetEngineOperation", "GetRules", "TestDNSUpstreams",
                           "CompleteWindowStartup", "ClaimAppLaunchStart"}) {
    EXPECT_TRUE(bindings.has(name)) << name;
  }
}

TEST_F(ControlServiceTest, TerminalCommandGoesStraightToTheServiceManager) {
  // Returns the action and location mode it was given as the command text, so the test can read
  // from the answer what reached the adapter.
  class WithTerminal : public FixedServiceStatus {
   public:
    WithTerminal() : FixedServiceStatus("not_installed") {}
    std::optional<serviceinstall::TerminalCommandResult> TerminalCommand(
        std::string_view action, const serviceinstall::InstallOptions& o) override {
      return serviceinstall::TerminalCommandResult{true, std::string(action) + " " + o.LinuxLocationMode, "", "m"};
    }
  };
  shell::CallInfo call{"main", common::Context::background()};
  // Folds both outcomes into one string: the encoded answer, or "refused: " and the error when the
  // binding does not accept the arguments.
  auto commandOf = [&](std::shared_ptr<ControlService> s, common::Json args) {
    shell::Bindings bindings;
    s->bindMethods(bindings);
    auto r = bindings.call("GetServiceTerminalCommand", call, args);
    return r ? common::encode(*r) : "refused: " + r.error().text();
  };
  // The spaces around the mode must be gone when the adapter sees it: " var-lib " gives the
  // command "install var-lib".
  auto installArgs = common::Json::array({"install", common::Json{{"linuxLocationMode", " var-lib "}}});
  EXPECT_EQ(commandOf(service(std::make_shared<WithTerminal>()), installArgs),
            R"({"success":true,"command":"install var-lib","message":"m"})");
  EXPECT_EQ(
      commandOf(service(std::make_shared<WithTerminal>()),
                common::Json::array({"install", common::Json{{"linuxLocationMode", "/tmp"}}})),
      R"({"success":false,"errorCode":"service_install_location_invalid","message":"Linux 后台服务安装位置模式无效"})");
  // An adapter without terminal support and a service without any manager must give the same
  // answer.
  for (auto s : {service(std::make_shared<FixedServiceStatus>("not_installed")), service()}) {
    EXPECT_EQ(
        commandOf(s, installArgs),
        R"({"success":false,"errorCode":"service_terminal_command_unsupported","message":"当前平台不支持终端服务命令"})");
  }
  EXPECT_TRUE(
      commandOf(service(std::make_shared<WithTerminal>()), common::Json::array({"install", 3})).starts_with("refused"));
}

// The two ways a quit reaches the service: the shell's run context ends, then the shell calls
// its shutdown.
struct QuitWay {
  const char* name;
  // True for the shutdown call, false for the end of the run context.
  bool byShutdown;
};
constexpr QuitWay kQuitWays[] = {{"run context ends", false}, {"shutdown", true}};

void quit(ControlService& s, const common::ContextPtr& run, const QuitWay& way) {
  if (way.byShutdown) {
    s.serviceShutdown();
  } else {
    run->cancel();
  }
}

TEST_F(ControlServiceTest, QuittingCancelsForwardedCalls) {
  // Deadlines long enough that a call still waiting for its daemon is plainly not cancelled.
  ControlDeadlines deadlines;
  // Twice the 3 s that the test waits after quitting: a call that was not cancelled would still be
  // pending when the wait ends.
  for (auto* d : {&deadlines.status, &deadlines.resetConfig, &deadlines.cdnBenchmark, &deadlines.activateRuleCatalog,
                  &deadlines.testDNSUpstreams, &deadlines.prepareTrial})
    *d = 6s;
  // Read through a separate service before any fault is set, because several of the calls below
  // need a real revision and real settings.
  bc::ConfigResult config = service()->GetConfig("auto");
  ASSERT_TRUE(config.ok) << config.message;
  const uint64_t revision = config.config.revision;
  const bc::Settings settings = config.config.settings;

  struct Case {
    const char* route;
    std::function<std::string(ControlService&)> call;  // the answer's error code
    // Reducing each call to its error code lets methods with different result types share one
    // table.
    const char* cancelled = "canceled";
  };
  const Case cases[] = {
      // The status view names any failed query so.
      {"/v1/status", [](ControlService& s) { return s.GetStatus("auto").ErrorCode; }, "control_unreachable"},
      {"/v1/config", [](ControlService& s) { return s.ResetConfig("auto").errorCode; }},
      {"/v1/cdn/benchmark", [&](ControlService& s) { return s.BenchmarkCDN("auto", revision, settings).errorCode; }},
      {"/v1/rules/update/activate",
       [&](ControlService& s) { return s.ActivateRuleCatalog("auto", revision, std::string(64, 'a')).errorCode; }},
      {"/v1/trial/prepare", [](ControlService& s) { return s.PrepareTrial("auto").errorCode; }},
      {"/v1/connections/abc/disconnect",
       [](ControlService& s) { return s.connections().DisconnectConnection("auto", "epoch-1", "abc").errorCode; }},
      {"/v1/connections/disconnect-all",
       [](ControlService& s) { return s.connections().DisconnectAllConnections("auto", "epoch-1").errorCode; }},
      // The page's own call never ends here; quitting still does.
      {"/v1/dns/upstreams/test",
       [](ControlService& s) {
         auto call = common::Context::withCancel(common::Context::background());
         return s.TestDNSUpstreams(call, "auto", bc::DNSUpstreamSettings{}).errorCode;
       }},
  };
  for (const QuitWay& way : kQuitWays) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.route) + ", " + way.name);
      // Removes the previous round's fault, so that just the route under test hangs.
      daemon_->clearFaults();
      simdaemon::Fault hang = fault(c.route, "*");
      hang.hang = true;
      daemon_->addFault(hang);
      daemon_->clearJournal();
      ControlServiceParts parts;
      parts.reconcileAtStartup = false;  // its requests would hang on the same fault
      // Each round ends by quitting its service, so the next one needs a new one.
      auto s = std::make_shared<ControlService>(bc::Config{daemon_->descriptorPath(), options_.credentialFile, {}},
                                                parts, deadlines);
      auto run = common::Context::withCancel(common::Context::background());
      ASSERT_TRUE(s->serviceStartup(run));
      auto pending = std::async(std::launch::async, [&] { return c.call(*s); });
      // Waits up to about 30 s for the request to arrive. Quitting earlier would test a call that
      // had not been sent yet.
      for (int i = 0; i < 3000 && requestsTo(c.route) == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_GT(requestsTo(c.route), 0u);
      quit(*s, run, way);
      EXPECT_EQ(pending.wait_for(3s), std::future_status::ready);
      EXPECT_EQ(pending.get(), c.cancelled);
    }
  }
}

TEST_F(ControlServiceTest, ALifecycleActionHoldsTheQuit) {
  simdaemon::Fault slow = fault("/v1/engine/stop", "*");
  // The delay keeps the stop request open long enough for both quit steps below to happen while it
  // is running.
  slow.delayMs = 300;
  daemon_->addFault(slow);
  auto s = service();
  auto run = common::Context::withCancel(common::Context::background());
  ASSERT_TRUE(s->serviceStartup(run));
  auto stop = std::async(std::launch::async, [&] { return s->RunEngineAction("auto", "stop", "engine-stop-q"); });
  for (int i = 0; i < 3000 && requestsTo("/v1/engine/stop") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(requestsTo("/v1/engine/stop"), 0u);
  // Unlike the forwarded calls above, a lifecycle action already under way is not cancelled by the
  // quit: it must still end with ok.
  run->cancel();
  s->serviceShutdown();
  bc::OperationResult stopped = stop.get();
  EXPECT_TRUE(stopped.ok) << stopped.errorCode;
}

// The stream bridges send to the page only while the shell says one is there to receive it.
TEST_F(ControlServiceTest, StreamsSendOnlyWhileAPageIsOpen) {
  ControlServiceParts parts;
  parts.reconcileAtStartup = false;
  auto s = service(std::move(parts));
  // The hooks hold their own copies of these pointers, so the values live as long as the hooks do,
  // and being atomic they can be used from the thread that sends.
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto sent = std::make_shared<std::atomic<int>>(0);
  ShellHooks hooks;
  hooks.emit = [sent](const std::string& name, const common::Json&) {
    if (name == "nbr:logs") ++*sent;
  };
  hooks.pageOpen = [open] { return open->load(); };
  s->installShellHooks(hooks);
  shell::Bindings bindings;
  s->bindMethods(bindings);
  shell::CallInfo call{"main", common::Context::background()};
  // Starts the stream again and counts the "closed" entries in the batch it returns. A failed call
  // counts as 0, so the polling loop below simply tries again.
  auto cachedMessages = [&] {
    auto batch = bindings.call("StartLogStream", call, common::Json::array({"ipc", 0}));
    size_t n = 0;
    if (batch) {
      for (const auto& e : batch->value("events", common::Json::array())) n += e["entry"]["message"] == "closed";
    }
    return n;
  };
  // The first call opens the stream before the line is written; its count does not matter.
  cachedMessages();
  daemon_->appendLog("info", "engine", "tick", "closed");
  for (int i = 0; i < 3000 && cachedMessages() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The line was collected exactly once although no page was open; what has to be held back is the
  // event, not the entry.
  ASSERT_EQ(cachedMessages(), 1u);
  std::this_thread::sleep_for(100ms);  // past a flush for a visible page
  EXPECT_EQ(sent->load(), 0);

  open->store(true);
  // A second line gives the bridge something new to send now that a page is open.
  daemon_->appendLog("info", "engine", "tick", "open");
  for (int i = 0; i < 3000 && sent->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(sent->load(), 0);
}

TEST_F(ControlServiceTest, StreamsStartNothingAfterQuitting) {
  for (const QuitWay& way : kQuitWays) {
    SCOPED_TRACE(way.name);
    ControlServiceParts parts;
    parts.reconcileAtStartup = false;  // the backend handoff's own requests are not the streams'
    auto s = service(std::move(parts));
    auto run = common::Context::withCancel(common::Context::background());
    ASSERT_TRUE(s->serviceStartup(run));
    shell::Bindings bindings;
    s->bindMethods(bindings);
    shell::CallInfo call{"main", common::Context::background()};
    // Quits before any stream was started, so the calls below are the first attempts to open one.
    quit(*s, run, way);
    daemon_->clearJournal();
    auto logs = bindings.call("StartLogStream", call, common::Json::array({"auto", 0}));
    ASSERT_TRUE(logs);
    EXPECT_EQ(*logs,
              common::Json::parse(
                  R"({"state":"offline","errorCode":"log_stream_closed","message":"程序正在退出，日志流已关闭"})"));
    auto connections = bindings.call("StartConnectionStream", call, common::Json::array({"auto"}));
    ASSERT_TRUE(connections);
    EXPECT_EQ((*connections)["state"], "offline");
    EXPECT_EQ((*connections)["errorCode"], "connection_stream_closed");
    EXPECT_EQ((*connections)["message"], "程序正在退出，连接流已关闭");
    // Gives a stream opened by mistake time to show up in the journal before it is searched.
    std::this_thread::sleep_for(100ms);
    // A request sent before the quit may still arrive; no stream may open after it.
    for (const auto& e : daemon_->journal())
      EXPECT_FALSE(e.target.starts_with("/v1/logs/stream") || e.target.starts_with("/v1/connections/stream"))
          << e.target;
  }
}

TEST(ControlServiceConstructionTest, LogsWhyTheClientCannotBeConfigured) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copies the value, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::testing::internal::CaptureStderr();
  // The reason is logged during construction, so the capture has to be running before this call.
  auto s = ControlService::NewControlService();
  std::string logged = ::testing::internal::GetCapturedStderr();
  // Restores the environment before the checks, so that other tests in the process see the old
  // value whatever the outcome.
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_TRUE(s->initErr());
  EXPECT_NE(logged.find("control service: path in $XDG_CONFIG_HOME is relative"), std::string::npos) << logged;
}

TEST(DNSDriverWarningTest, AcknowledgementsAreKeptPerKey) {
  // Acknowledgements need no client, so a service that failed to configure is enough here.
  ControlService s(common::fail("unused"), {});
  EXPECT_FALSE(s.IsDNSDriverWarningAcknowledged(""));
  // An empty key is ignored: acknowledging it leaves it unacknowledged.
  s.AcknowledgeDNSDriverWarning("");
  EXPECT_FALSE(s.IsDNSDriverWarningAcknowledged(""));
  const std::string key = "15.0.9|4|dns-driver|驱动版本过旧";
  EXPECT_FALSE(s.IsDNSDriverWarningAcknowledged(key));
  s.AcknowledgeDNSDriverWarning(key);
  EXPECT_TRUE(s.IsDNSDriverWarningAcknowledged(key));
  // Differs from the stored key only in 5 instead of 4, so the whole key has to match and a
  // changed part brings the warning back.
  EXPECT_FALSE(s.IsDNSDriverWarningAcknowledged("15.0.9|5|dns-driver|驱动版本过旧"));
}

}  // namespace
}  // namespace nbr::frontend
