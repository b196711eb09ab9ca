// The start-up decision and the service maintenance actions with the real control client against
// the simulated daemon; the service installation is a scripted adapter and the session-only
// daemon a stand-in that starts the simulated daemon, since both need root for real (the system
// scenarios run the real ones).

#include "frontend/control/backend_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/sha256.h"
#include "frontend/control/control_service.h"
#include "frontend/control/handoff_record.h"
#include "sim_fixture.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
namespace bc = backendclient;
namespace fs = std::filesystem;
using serviceinstall::ActionResult;
using serviceinstall::Snapshot;

Snapshot notInstalled() {
  Snapshot s;
  s.State = "not_installed";
  s.AvailableVersion = "15.0.9";
  s.CanInstall = true;
  return s;
}

Snapshot installed(const std::string& version) {
  Snapshot s = notInstalled();
  s.State = "installed_offline";
  s.InstalledVersion = version;
  s.CanUninstall = true;
  return s;
}

// The installation as the test scripts it; an action runs the test's callback.
class ScriptedAdapter : public serviceinstall::Adapter {
 public:
  Snapshot Status(const common::ContextPtr&) override {
    std::lock_guard l(mu);
    return snapshot;
  }
  ActionResult Install(const common::ContextPtr&) override { return act("install"); }
  std::optional<ActionResult> InstallWithOptions(const common::ContextPtr&,
                                                 const serviceinstall::InstallOptions& o) override {
    return act("install " + o.LinuxLocationMode);
  }
  ActionResult Uninstall(const common::ContextPtr&) override { return act("uninstall"); }
  ActionResult Restart(const common::ContextPtr&) override { return act("restart"); }
  ActionResult OpenApprovalSettings(const common::ContextPtr&) override { return act("approval"); }
  bool StatusCanChangeExternally() override { return true; }

  std::vector<std::string> calls() {
    std::lock_guard l(mu);
    return made;
  }

  std::mutex mu;
  Snapshot snapshot = notInstalled();
  std::function<ActionResult(const std::string&)> onAction;
  std::vector<std::string> made;

 private:
  ActionResult act(const std::string& what) {
    {
      std::lock_guard l(mu);
      made.push_back(what);
    }
    return onAction ? onAction(what) : ActionResult{true, "installed_offline", false, "", "done"};
  }
};

class StandInTransient : public TransientDaemon {
 public:
  common::Status Ensure(const common::ContextPtr&) override {
    ++ensures;
    return onEnsure ? onEnsure() : common::Status{};
  }
  common::Status Stop(const common::ContextPtr&) override {
    ++stops;
    return onStop ? onStop() : common::Status{};
  }
  std::optional<std::string> lastStartError() override {
    std::lock_guard l(mu);
    return startError;
  }

  std::mutex mu;
  std::optional<std::string> startError;
  std::atomic<int> ensures{0};
  std::atomic<int> stops{0};
  std::function<common::Status()> onEnsure;
  std::function<common::Status()> onStop;
};

class OwnerTest : public testing::SimDaemonTest {
 protected:
  void SetUp() override {
    SimDaemonTest::SetUp();
    descriptor_ = daemon_->descriptorPath();
    recordPath_ = dir_ / "cache/Nimbarra/backend-handoff.json";
    transient_->onEnsure = [this] {
      if (view().Connection != "online") restart("15.0.9", false);
      return common::Status{};
    };
  }

  std::shared_ptr<ControlService> service(appupdate::Resume resume = {}, std::string executable = {}) {
    ControlServiceParts parts;
    parts.updateResume = std::move(resume);
    parts.executable = std::move(executable);
    parts.serviceManager = std::make_shared<serviceinstall::Manager>(adapter_);
    parts.transient = transient_;
    parts.handoffRecordPath = recordPath_;
    ControlDeadlines d;
    d.backend.serviceStartWait = 3s;
    d.backend.servicePoll = 50ms;
    d.backend.restorePoll = 50ms;
    d.backend.stopPoll = 50ms;
    d.quitDelay = 150ms;
    auto s = std::make_shared<ControlService>(bc::Config{descriptor_, options_.credentialFile, {}}, parts, d);
    ShellHooks hooks;
    hooks.emit = [this](const std::string& name, const common::Json& value) {
      std::lock_guard l(eventsMu_);
      events_.emplace_back(name, value);
    };
    hooks.quit = [this] { quitAt_ = std::chrono::steady_clock::now(); };
    s->installShellHooks(hooks);
    return s;
  }

  bool up() const { return daemon_ != nullptr; }
  // The daemon as a service or session start would bring it up: `version`, network service
  // running or not.
  void restart(const std::string& version, bool running) {
    down();
    options_.startService = running;
    options_.reportedVersion = version == "15.0.9" ? "" : version;
    startDaemon();
  }
  void down() {
    if (!daemon_) return;
    earlier_ = daemon_->journal();
    daemon_->stop();
    daemon_.reset();
  }

  // Requests of this daemon and the ones before it.
  std::vector<simdaemon::JournalEntry> allRequests() const {
    auto all = earlier_;
    if (daemon_) {
      auto now = daemon_->journal();
      all.insert(all.end(), now.begin(), now.end());
    }
    return all;
  }
  std::vector<std::string> engineKeys() const {
    std::vector<std::string> keys;
    for (const auto& e : allRequests()) {
      if (e.method != "POST" || !e.target.starts_with("/v1/engine/")) continue;
      for (const auto& [k, v] : e.headers)
        if (k == "Idempotency-Key" || k == "idempotency-key") keys.push_back(e.target.substr(11) + " " + v);
    }
    return keys;
  }
  bool startOnDaemonLaunch() const {
    return daemon_->configDocument()["settings"]["engine"]["startOnDaemonLaunch"].get<bool>();
  }
  bc::ConnectionView view() const {
    return bc::Client({descriptor_, options_.credentialFile, {}}).GetStatus(common::Context::background(), "auto");
  }
  std::string engine() const { return view().Engine; }

  // A task's end is its completion event: the running flag drops before the record is cleared and
  // the event sent, so waiting on the flag alone races both.
  bool waitForHandoffEvents(size_t count) {
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard l(eventsMu_);
        if (std::count_if(events_.begin(), events_.end(),
                          [](const auto& e) { return e.first == "nbr:backend-handoff-complete"; }) >= long(count))
          return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<ScriptedAdapter> adapter_ = std::make_shared<ScriptedAdapter>();
  std::shared_ptr<StandInTransient> transient_ = std::make_shared<StandInTransient>();
  std::string descriptor_;
  std::string recordPath_;
  std::vector<simdaemon::JournalEntry> earlier_;
  std::mutex eventsMu_;
  std::vector<std::pair<std::string, common::Json>> events_;
  std::optional<std::chrono::steady_clock::time_point> quitAt_;
};

bool startsWith(const std::vector<std::string>& keys, size_t i, const std::string& prefix) {
  return i < keys.size() && keys[i].starts_with(prefix);
}

// --- the start-up decision, one row each -------------------------------------------------------

TEST_F(OwnerTest, DamagedInstallationStopsWithTheRepairMessage) {
  adapter_->snapshot = installed("15.0.9");
  adapter_->snapshot.State = "repair_required";
  adapter_->snapshot.ErrorCode = "service_install_integrity_failed";
  auto s = service();
  daemon_->clearJournal();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "检测到 systemd 受管版本目录损坏，已暂停自动交接；请在“设置 > 系统 > "
            "后台服务维护”中选择“修复服务”或“重置服务安装”");
  EXPECT_TRUE(daemon_->journal().empty());
  EXPECT_TRUE(adapter_->calls().empty());
}

TEST_F(OwnerTest, NothingInstalledNothingOnlineStartsASessionDaemon) {
  down();
  auto s = service();
  ASSERT_TRUE(s->owner().reconcilePlatformBackend(common::Context::background()));
  EXPECT_EQ(transient_->ensures, 1);
  ASSERT_TRUE(up());
  EXPECT_FALSE(startOnDaemonLaunch());
  EXPECT_FALSE(fs::exists(recordPath_));
  EXPECT_TRUE(engineKeys().empty());
}

TEST_F(OwnerTest, InstalledServiceOfTheOwnVersionIsKept) {
  adapter_->snapshot = installed("15.0.9");
  auto s = service();
  ASSERT_TRUE(s->owner().reconcilePlatformBackend(common::Context::background()));
  EXPECT_TRUE(startOnDaemonLaunch());
  EXPECT_EQ(engine(), "running");
  EXPECT_TRUE(adapter_->calls().empty());
  EXPECT_EQ(transient_->ensures, 0);
  EXPECT_TRUE(engineKeys().empty());
}

TEST_F(OwnerTest, KeptBackendGetsARecordedRunningStateBack) {
  restart("15.0.9", false);
  BackendHandoffRecord record{1, "15.0.9", true, "2026-12-16T00:00:00Z", "failed", "x", std::nullopt};
  ASSERT_TRUE(writeBackendHandoff(recordPath_, record));
  auto s = service();
  ASSERT_TRUE(s->owner().reconcilePlatformBackend(common::Context::background()));
  EXPECT_EQ(engine(), "running");
  auto keys = engineKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(startsWith(keys, 0, "start service-switch-")) << keys[0];
  EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(OwnerTest, ServiceStillComingUpIsWaitedForAndKept) {
  adapter_->snapshot = installed("15.0.9");
  down();
  auto s = service();
  std::thread later([this] {
    std::this_thread::sleep_for(400ms);
    restart("15.0.9", true);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  later.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(adapter_->calls().empty());
  EXPECT_EQ(transient_->ensures, 0);
  EXPECT_TRUE(startOnDaemonLaunch());
}

TEST_F(OwnerTest, OldServiceIsUpgradedAndItsNetworkServiceRestored) {
  adapter_->snapshot = installed("15.0.8");
  restart("15.0.8", true);
  adapter_->onAction = [this](const std::string&) {
    // What the installer does: a new daemon of the own version, network service not started.
    EXPECT_TRUE(fs::exists(recordPath_)) << "the handoff is recorded before anything changes";
    restart("15.0.9", false);
    adapter_->snapshot = installed("15.0.9");
    return ActionResult{true, "installed_offline", false, "", "upgraded"};
  };
  auto s = service();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(adapter_->calls(), std::vector<std::string>{"install auto"});
  auto keys = engineKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(startsWith(keys, 0, "stop lifecycle-stop-")) << keys[0];
  EXPECT_TRUE(startsWith(keys, 1, "start service-switch-")) << keys[1];
  EXPECT_EQ(engine(), "running");
  EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(OwnerTest, OldSessionDaemonIsReplacedByOneOfTheOwnVersion) {
  restart("15.0.8", false);
  auto s = service();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(transient_->stops, 1);
  EXPECT_EQ(transient_->ensures, 1);
  EXPECT_EQ(view().DaemonVersion, "15.0.9");
  EXPECT_EQ(engine(), "stopped");  // it was not running before
  EXPECT_TRUE(adapter_->calls().empty());
  EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(OwnerTest, ReadinessChecksTheOwnVersion) {
  restart("15.0.8", false);
  transient_->onEnsure = [this] {
    restart("15.0.7", false);  // a wrongly built daemon
    return common::Status{};
  };
  auto s = service();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "后端版本不匹配：得到 15.0.7，期望 15.0.9");
  // The record stays, so a retry still knows what ran before.
  auto record = readBackendHandoff(recordPath_, "15.0.9");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->schemaVersion, 1);
}

TEST_F(OwnerTest, StatusSaysWhyTheSessionDaemonDidNotStart) {
  auto s = service();
  {
    std::lock_guard l(transient_->mu);
    transient_->startError = "用户取消了 polkit 管理员授权";
  }
  EXPECT_EQ(s->GetStatus("auto").Connection, "online");  // a daemon serves: nothing to say
  down();
  bc::ConnectionView v = s->GetStatus("auto");
  EXPECT_EQ(v.ErrorCode, "transient_daemon_unavailable");
  EXPECT_EQ(v.Message, "临时后端进程未能启动：用户取消了 polkit 管理员授权");
}

// --- the task around it ------------------------------------------------------------------------

TEST_F(OwnerTest, HandoffTaskReportsItsEndAndRecordsAFailure) {
  restart("15.0.8", true);
  transient_->onEnsure = [] { return common::fail("polkit 不可用"); };
  auto s = service();
  ASSERT_TRUE(s->startBackendHandoff());
  ASSERT_TRUE(waitForHandoffEvents(1));
  ASSERT_FALSE(s->handoff().running());
  EXPECT_TRUE(s->handoff().backendHandoffFailed());
  {
    std::lock_guard l(eventsMu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "nbr:backend-handoff-complete");
    EXPECT_EQ(
        events_[0].second,
        (common::Json{{"success", false}, {"message", "新版本后端交接未完成：启动新版本临时后端: polkit 不可用"}}));
  }
  auto record = readBackendHandoff(recordPath_, "15.0.9");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, "failed");
  EXPECT_TRUE(record->wasRunning);
  EXPECT_TRUE(record->completedAt.has_value());
  // Starting the network service now starts the handoff again instead.
  transient_->onEnsure = [this] {
    restart("15.0.9", false);
    return common::Status{};
  };
  EXPECT_EQ(s->RunEngineAction("auto", "start", "k1").errorCode, "backend_handoff_retry_started");
  ASSERT_TRUE(waitForHandoffEvents(2));
  EXPECT_EQ(s->handoff().operation().phase, "completed");
  EXPECT_EQ(engine(), "running");  // the recorded running state came back
  EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(OwnerTest, QuittingDuringAHandoffRecordsItAsFailedAndSaysSo) {
  // An old service whose upgrade waits for the polkit dialog when the user quits.
  adapter_->snapshot = installed("15.0.8");
  restart("15.0.8", true);
  std::promise<void> installing;
  adapter_->onAction = [&](const std::string&) {
    installing.set_value();
    std::this_thread::sleep_for(300ms);  // the dialog; the install does not answer to a cancel
    return ActionResult{false, "installed_offline", false, "service_install_cancelled", "服务安装请求已取消"};
  };
  auto s = service();
  auto run = common::Context::withCancel(common::Context::background());
  ASSERT_TRUE(s->serviceStartup(run));
  installing.get_future().wait();
  run->cancel();
  s->serviceShutdown();
  EXPECT_FALSE(s->handoff().running());
  {
    std::lock_guard l(eventsMu_);
    auto it = std::find_if(events_.begin(), events_.end(),
                           [](const auto& e) { return e.first == "nbr:backend-handoff-complete"; });
    ASSERT_NE(it, events_.end());
    EXPECT_EQ(it->second["success"], false);
  }
  auto record = readBackendHandoff(recordPath_, "15.0.9");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, "failed");
  EXPECT_TRUE(record->wasRunning) << "a later start can still put the network service back";
}

TEST(HandoffRecord, ReadRules) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "Nimbarra/backend-handoff.json";
  EXPECT_EQ(readBackendHandoff("", "15.0.9")->schemaVersion, 0);
  EXPECT_EQ(readBackendHandoff(path, "15.0.9")->schemaVersion, 0);
  ASSERT_TRUE(writeBackendHandoff(path, {1, "15.0.8", true, "2026-12-16T00:00:00Z", "", "", std::nullopt}));
  EXPECT_EQ(readBackendHandoff(path, "15.0.9")->schemaVersion, 0);
  EXPECT_FALSE(fs::exists(path)) << "another version's record is deleted";
  struct Case {
    const char* name;
    std::string content;
  } bad[] = {
      {"empty", ""},
      {"too large", "{\"schemaVersion\":1,\"targetVersion\":\"15.0.9\",\"x\":\"" + std::string(5000, 'a') + "\"}"},
      {"not JSON", "{"},
      {"schema 2", R"({"schemaVersion":2,"targetVersion":"15.0.9"})"},
      {"no target", R"({"schemaVersion":1,"targetVersion":""})"},
      {"wrong type", R"({"schemaVersion":1,"targetVersion":"15.0.9","wasRunning":"yes"})"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    dir.write("Nimbarra/backend-handoff.json", c.content);
    auto r = readBackendHandoff(path, "15.0.9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "交接记录格式无效");
  }
  EXPECT_EQ(writeBackendHandoff("", {}).error().text(), "交接记录路径不可用");
}

// --- the maintenance actions -------------------------------------------------------------------

TEST_F(OwnerTest, InstallStopsTheSessionDaemonAndInstalls) {
  restart("15.0.9", true);
  adapter_->onAction = [this](const std::string&) {
    restart("15.0.9", true);  // the service starts the network service (its launch setting is on)
    return ActionResult{true, "installed_offline", false, "", "installed"};
  };
  auto s = service();
  ActionResult r = s->InstallService(serviceinstall::InstallOptions{" usr-local "});
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(adapter_->calls(), std::vector<std::string>{"install usr-local"});
  EXPECT_EQ(transient_->stops, 1);
  EXPECT_EQ(transient_->ensures, 0);
  EXPECT_TRUE(startOnDaemonLaunch());
}

TEST_F(OwnerTest, CancelledInstallPutsTheSessionBack) {
  restart("15.0.9", true);
  adapter_->onAction = [](const std::string&) {
    return ActionResult{false, "not_installed", false, "service_install_cancelled",
                        "服务安装未完成；用户已取消权限请求"};
  };
  transient_->onStop = [this] {
    down();
    return common::Status{};
  };
  auto s = service();
  ActionResult r = s->InstallService(serviceinstall::InstallOptions{});
  EXPECT_EQ(r.ErrorCode, "service_install_cancelled");
  EXPECT_EQ(transient_->ensures, 1);
  ASSERT_TRUE(up());
  EXPECT_FALSE(startOnDaemonLaunch());
  EXPECT_EQ(engine(), "running");  // it ran before
}

TEST_F(OwnerTest, FailedUninstallLeavesAStoppedNetworkServiceStopped) {
  adapter_->snapshot = installed("15.0.9");
  restart("15.0.9", false);
  adapter_->onAction = [](const std::string&) {
    return ActionResult{false, "installed_offline", false, "service_uninstall_cancelled", "cancelled"};
  };
  auto s = service();
  ActionResult r = s->UninstallService();
  EXPECT_EQ(r.ErrorCode, "service_uninstall_cancelled");
  EXPECT_TRUE(startOnDaemonLaunch());
  EXPECT_EQ(engine(), "stopped");
  EXPECT_TRUE(engineKeys().empty()) << "nothing was started";
}

TEST_F(OwnerTest, ActionRefusalsTable) {
  auto s = service();
  // Another lifecycle action holds the gate.
  {
    auto held = s->lifecycleGate().beginLifecycleAction();
    for (auto r : {s->InstallService({}), s->UninstallService(), s->ResetServiceInstallation(), s->RestartService()}) {
      EXPECT_EQ(r.ErrorCode, "application_action_in_progress");
      EXPECT_EQ(r.Message, "程序正在执行其他服务操作");
      EXPECT_EQ(r.State, "");
    }
    EXPECT_EQ(s->StopServiceAndQuit().errorCode, "application_action_in_progress");
  }
  EXPECT_EQ(s->InstallService({"opt"}).ErrorCode, "service_install_location_invalid");
  // A network service that does not stop.
  daemon_->setEngineOutcome(20, false);
  adapter_->snapshot = installed("15.0.9");
  ActionResult restart = s->RestartService();
  EXPECT_EQ(restart.ErrorCode, "service_shutdown_failed") << restart.Message << " engine " << engine();
  EXPECT_EQ(restart.State, "installed_offline");
  EXPECT_TRUE(restart.Message.starts_with("当前控制服务未能安全退出，已取消重启后台服务：")) << restart.Message;
  ActionResult reset = s->ResetServiceInstallation();
  EXPECT_EQ(reset.ErrorCode, "service_reset_shutdown_failed") << reset.Message << " engine " << engine();
  EXPECT_TRUE(adapter_->calls().empty());
  auto delay = ControlService(common::fail("no paths"), {}).SetServiceStartupDelay(30);
  EXPECT_EQ(delay.ErrorCode, "service_startup_delay_unavailable");
  EXPECT_EQ(delay.DelaySeconds, 30);
}

TEST_F(OwnerTest, StopAndQuitAnswersThenQuits) {
  adapter_->snapshot = installed("15.0.9");
  auto s = service();
  auto before = std::chrono::steady_clock::now();
  DirectoryActionResult r = s->StopServiceAndQuit();
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "网络服务已停止并恢复系统状态，正在退出界面");
  EXPECT_FALSE(quitAt_.has_value()) << "quit before the answer";
  EXPECT_EQ(engine(), "stopped");
  EXPECT_TRUE(up()) << "an installed service keeps its daemon";
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(quitAt_.has_value());
  EXPECT_GE(*quitAt_ - answered, 100ms);
  EXPECT_LT(*quitAt_ - before, 2s);
  EXPECT_EQ(s->RunEngineAction("auto", "start", "k").errorCode, "application_action_in_progress");
}

TEST_F(OwnerTest, QuittingShutsDownAStoppedSessionDaemonOnly) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    restart("15.0.9", running);
    bool asked = false;
    daemon_->onStopRequested([&] { asked = true; });
    auto s = service();
    s->serviceShutdown();
    EXPECT_EQ(asked, !running);
  }
}

TEST_F(OwnerTest, FirstStartAfterAnUpdate) {
  const std::string exe = dir_ / "frontend";
  std::ofstream(exe) << "new program";
  const std::string sum = common::sha256Hex("new program");
  struct Case {
    std::string name;
    std::string hash;
    bool serviceInstalled;
    std::function<void()> arrange;
    std::string error;
    std::string engine;  // after start-up, when it succeeded
  };
  const Case cases[] = {
      {"session daemon, was running", sum, false, [] {}, "", "running"},
      {"other bytes", std::string(64, 'c'), false, [] {}, "验证更新后的主程序: 新主程序 SHA-256 与已校验更新包不一致",
       ""},
      {"no session daemon", sum, false, [this] { transient_->onEnsure = [] { return common::fail("polkit 不可用"); }; },
       "启动新版本临时后端: polkit 不可用", ""},
      {"installed service that cannot be moved", sum, true,
       [this] {
         adapter_->snapshot = installed("15.0.8");
         adapter_->onAction = [](const std::string&) {
           return ActionResult{false, "install_failed", false, "service_install_failed", "安装失败"};
         };
       },
       "迁移已安装后端服务: 安装失败", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    down();
    adapter_->snapshot = notInstalled();
    adapter_->onAction = nullptr;
    transient_->onEnsure = [this] {
      if (view().Connection != "online") restart("15.0.9", false);
      return common::Status{};
    };
    c.arrange();
    const std::string marker = dir_ / ("marker/" + std::to_string(&c - cases) + "/health.json");
    appupdate::Resume r{marker, true, c.serviceInstalled, "15.0.9", c.hash};
    auto s = service(r, exe);
    std::optional<std::string> failedWith;
    ShellHooks hooks;
    hooks.fail = [&](const common::Error& e) { failedWith = e.text(); };
    s->installShellHooks(hooks);
    ASSERT_TRUE(s->serviceStartup(common::Context::background())) << "the start-up itself goes on";
    auto outcome = s->resumeOutcome();
    ASSERT_TRUE(outcome.valid());
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcome.get() ? "" : outcome.get().error().text(), c.error);
    EXPECT_EQ(failedWith.value_or(""), c.error) << "a failure ends the program's run";
    EXPECT_EQ(fs::exists(marker), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(engine(), c.engine);
      EXPECT_FALSE(s->handoff().running()) << "no handoff on the resume path";
    }
    s->serviceShutdown();
  }
}

}  // namespace
}  // namespace nbr::frontend
