// The start-up decision and the service maintenance actions with the real control client against
// the simulated daemon; the service installation is a scripted adapter and the session-only
// daemon a stand-in that starts the simulated daemon, since both need root for real (the system
// scenarios run the real ones).

#include "frontend/control/backend_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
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

// The base state of the scripted installation. The shipped version is 15.0.9, which the tests
// treat as the program's own; 15.0.8 stands for an older one and 15.1.0 for a newer one.
Snapshot notInstalled() {
  Snapshot s;
  s.State = "not_installed";
  s.AvailableVersion = "15.0.9";
  s.CanInstall = true;
  return s;
}

// Starts from notInstalled(), so AvailableVersion stays 15.0.9 and installed("15.0.8") describes a
// service that can be upgraded.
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
    // The location mode goes into the recorded call, so a test sees "install auto" or "install
    // usr-local" and can check which mode reached the adapter.
    return act("install " + o.LinuxLocationMode);
  }
  ActionResult Uninstall(const common::ContextPtr&) override { return act("uninstall"); }
  ActionResult Restart(const common::ContextPtr&) override { return act("restart"); }
  ActionResult OpenApprovalSettings(const common::ContextPtr&) override { return act("approval"); }
  bool StatusCanChangeExternally() override { return true; }

  // Returns a copy taken under the lock, since a handoff task can add a call while the test looks.
  std::vector<std::string> calls() {
    std::lock_guard l(mu);
    return made;
  }

  std::mutex mu;
  Snapshot snapshot = notInstalled();
  // Decides the answer of the actions that go through act(). It is set before the action under
  // test starts and gets the same text that is recorded in `made`.
  std::function<ActionResult(const std::string&)> onAction;
  std::vector<std::string> made;

 private:
  // Records the call first and runs the callback after the lock is released. Some callbacks block
  // until the test lets them go, and Status() and calls() must still answer meanwhile.
  ActionResult act(const std::string& what) {
    {
      std::lock_guard l(mu);
      made.push_back(what);
    }
    // Without a callback the action succeeds and leaves the daemon and the snapshot as they were.
    return onAction ? onAction(what) : ActionResult{true, "installed_offline", false, "", "done"};
  }
};

// Takes the place of the session-only daemon. It counts the calls and leaves their effect to
// callbacks, so a test can let a start or stop succeed, fail or bring up a daemon of the wrong
// version.
class StandInTransient : public TransientDaemon {
 public:
  common::Status Ensure(const common::ContextPtr&) override {
    // Counted before the callback runs, so a start that fails counts too.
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

  // Guards startError; the counters are atomic and need no lock.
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
    // The base set-up comes first because daemon_ and dir_ are used right below.
    SimDaemonTest::SetUp();
    descriptor_ = daemon_->descriptorPath();
    recordPath_ = dir_ / "cache/Nimbarra/backend-handoff.json";
    // By default Ensure starts a daemon of the own version with its network service stopped, and
    // leaves a daemon that is already online alone. A network service found running afterwards was
    // therefore started by the code under test.
    transient_->onEnsure = [this] {
      if (view().Connection != "online") restart("15.0.9", false);
      return common::Status{};
    };
  }

  // Builds a service from the fixture's present state. deadlines_ is handed over here, so a test
  // has to change it before this call. The resume data and the program path matter to the first
  // start after an update and stay empty elsewhere.
  std::shared_ptr<ControlService> service(appupdate::Resume resume = {}, std::string executable = {}) {
    ControlServiceParts parts;
    parts.updateResume = std::move(resume);
    parts.executable = std::move(executable);
    parts.serviceManager = std::make_shared<serviceinstall::Manager>(adapter_);
    parts.transient = transient_;
    parts.handoffRecordPath = recordPath_;
    auto s = std::make_shared<ControlService>(bc::Config{descriptor_, options_.credentialFile, {}}, parts, deadlines_);
    ShellHooks hooks;
    // The hook can be called from a handoff task, so events_ is filled under its lock.
    hooks.emit = [this](const std::string& name, const common::Json& value) {
      std::lock_guard l(eventsMu_);
      events_.emplace_back(name, value);
    };
    hooks.quit = [this] {
      // The time is stored before the atomic flag is set, so whoever sees quit_ as true can also
      // read quitAt_.
      quitAt_ = std::chrono::steady_clock::now();
      quit_ = true;
    };
    s->installShellHooks(hooks);
    return s;
  }

  bool up() const { return daemon_ != nullptr; }
  // The daemon as a service or session start would bring it up: `version`, network service
  // running or not.
  void restart(const std::string& version, bool running) {
    // The running daemon is stopped first, so the new one takes over the same descriptor and
    // credential file without two daemons serving at once.
    down();
    options_.startService = running;
    options_.reportedVersion = version == "15.0.9" ? "" : version;
    startDaemon();
  }
  // Does nothing when no daemon is up. Otherwise the journal is copied before the daemon object
  // goes, which lets a test still see requests sent to a daemon that has since been replaced.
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
  // Lists the network service actions that were requested, each as the action and its idempotency
  // key. A POST to /v1/engine/start with the key "k1" gives "start k1". The key's prefix tells
  // which step of a handoff sent it.
  std::vector<std::string> engineKeys() const {
    std::vector<std::string> keys;
    for (const auto& e : allRequests()) {
      // The prefix "/v1/engine/" is 11 characters long, which is where the substr(11) below cuts.
      if (e.method != "POST" || !e.target.starts_with("/v1/engine/")) continue;
      for (const auto& [k, v] : e.headers)
        if (k == "Idempotency-Key" || k == "idempotency-key") keys.push_back(e.target.substr(11) + " " + v);
    }
    return keys;
  }
  // Reads the simulated daemon's own document instead of asking over the control interface, so it
  // also works while a fault blocks the settings route. A daemon must be up, since daemon_ is used
  // without a check.
  bool startOnDaemonLaunch() const {
    return daemon_->configDocument()["settings"]["engine"]["startOnDaemonLaunch"].get<bool>();
  }
  // Changes the setting as another client would: it reads the settings with their revision and
  // writes them back against that revision. An ASSERT that fails in here leaves this helper only,
  // not the calling test.
  void setLaunchSetting(bool on) const {
    bc::Client c({descriptor_, options_.credentialFile, {}});
    bc::ConfigResult read = c.GetConfig(common::Context::background(), "auto");
    ASSERT_TRUE(read.ok) << read.message;
    bc::Settings settings = read.config.settings;
    settings.engine.startOnDaemonLaunch = on;
    ASSERT_TRUE(c.UpdateConfig(common::Context::background(), "auto", read.config.revision, settings).ok);
  }
  // A fresh client for each call, so the answer does not depend on what the service under test has
  // remembered.
  bc::ConnectionView view() const {
    return bc::Client({descriptor_, options_.credentialFile, {}}).GetStatus(common::Context::background(), "auto");
  }
  std::string engine() const { return view().Engine; }

  // A task's end is its completion event: the running flag drops before the record is cleared and
  // the event sent, so waiting on the flag alone races both.
  bool waitForHandoffEvents(size_t count) {
    // 250 rounds of 20 ms give up after about 5 s. The count covers the whole test, so waiting for
    // the end of a second handoff means asking for 2.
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

  // Waits and polls short enough for a test. The 3 s service wait still leaves room to tell "found
  // by polling" from "waited to the end", and the 150 ms quit delay can be measured.
  static ControlDeadlines shortDeadlines() {
    ControlDeadlines d;
    d.backend.serviceStartWait = 3s;
    d.backend.servicePoll = 50ms;
    d.backend.restorePoll = 50ms;
    d.backend.stopPoll = 50ms;
    d.quitDelay = 150ms;
    return d;
  }

  // The settings document cannot be read from now on (so nothing is written either).
  void failSettings() {
    simdaemon::Fault f;
    f.route = "/v1/config";
    f.status = 500;
    // The message text comes back inside the errors that several tables below expect, which shows
    // that the daemon's own reason is passed on.
    f.errorEnvelope = simdaemon::Json{{"error", {{"code", "config_unavailable"}, {"message", "配置存储不可读"}}}};
    daemon_->addFault(f);
  }

  // Counts requests whose method and target match exactly, in the journal that allRequests() puts
  // together.
  size_t requests(const std::string& method, const std::string& target) const {
    auto all = allRequests();
    return size_t(
        std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.method == method && e.target == target; }));
  }
  size_t handoffEvents() {
    std::lock_guard l(eventsMu_);
    return size_t(std::count_if(events_.begin(), events_.end(),
                                [](const auto& e) { return e.first == "nbr:backend-handoff-complete"; }));
  }

  // Read by service() when it builds the control service; a later change does not reach a service
  // that exists already.
  ControlDeadlines deadlines_ = shortDeadlines();
  std::shared_ptr<ScriptedAdapter> adapter_ = std::make_shared<ScriptedAdapter>();
  std::shared_ptr<StandInTransient> transient_ = std::make_shared<StandInTransient>();
  std::string descriptor_;
  std::string recordPath_;
  // The journal saved by down(). Tests with several cases clear it so that requests of one case do
  // not count in the next.
  std::vector<simdaemon::JournalEntry> earlier_;
  // Guards events_, which hooks fill from other threads.
  std::mutex eventsMu_;
  std::vector<std::pair<std::string, common::Json>> events_;
  std::optional<std::chrono::steady_clock::time_point> quitAt_;
  std::atomic<bool> quit_ = false;  // set after quitAt_, read before it
};

// Compares just the prefix because the rest of a key varies. An index past the end gives false, so
// a missing request fails the expectation instead of reading out of bounds.
bool startsWith(const std::vector<std::string>& keys, size_t i, const std::string& prefix) {
  return i < keys.size() && keys[i].starts_with(prefix);
}

// --- the start-up decision, one row each -------------------------------------------------------

TEST_F(OwnerTest, DamagedInstallationStopsWithTheRepairMessage) {
  adapter_->snapshot = installed("15.0.9");
  adapter_->snapshot.State = "repair_required";
  adapter_->snapshot.ErrorCode = "service_install_integrity_failed";
  auto s = service();
  // Cleared after service() is built, so the empty journal below speaks for the decision alone: a
  // damaged installation stops it before the daemon is asked anything.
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
  // With the snapshot at "not_installed" and no daemon up, starting a session daemon is the one
  // way left.
  down();
  auto s = service();
  ASSERT_TRUE(s->owner().reconcilePlatformBackend(common::Context::background()));
  EXPECT_EQ(transient_->ensures, 1);
  // Must hold before the launch setting is read, since that uses daemon_.
  ASSERT_TRUE(up());
  // A session daemon is not meant to start the network service by itself, so the setting is
  // switched off.
  EXPECT_FALSE(startOnDaemonLaunch());
  EXPECT_FALSE(fs::exists(recordPath_));
  EXPECT_TRUE(engineKeys().empty());
}

TEST_F(OwnerTest, InstalledServiceOfTheOwnVersionIsKept) {
  adapter_->snapshot = installed("15.0.9");
  auto s = service();
  ASSERT_TRUE(s->owner().reconcilePlatformBackend(common::Context::background()));
  // The launch setting stays on for an installed service, and the empty key list below shows that
  // its running network service was not touched.
  EXPECT_TRUE(startOnDaemonLaunch());
  EXPECT_EQ(engine(), "running");
  EXPECT_TRUE(adapter_->calls().empty());
  EXPECT_EQ(transient_->ensures, 0);
  EXPECT_TRUE(engineKeys().empty());
}

TEST_F(OwnerTest, KeptBackendGetsARecordedRunningStateBack) {
  restart("15.0.9", false);
  // A record of an earlier attempt for the same target version: it failed, and the network service
  // had been running before. The daemon is up but stopped, so what remains to be done is the
  // start.
  BackendHandoffRecord record{1, "15.0.9", true, "2026-12-16T00:00:00Z", "failed", "x", std::nullopt};
  ASSERT_TRUE(writeBackendHandoff(recordPath_, record));
  auto s = service();
  ASSERT_TRUE(s->owner().reconcilePlatformBackend(common::Context::background()));
  EXPECT_EQ(engine(), "running");
  auto keys = engineKeys();
  // Exactly one start and no stop: keeping the backend must not restart anything.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(startsWith(keys, 0, "start service-switch-")) << keys[0];
  EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(OwnerTest, ServiceStillComingUpIsWaitedForAndKept) {
  adapter_->snapshot = installed("15.0.9");
  down();
  auto s = service();
  // The service comes up 400 ms after the decision has begun, well within the 3 s wait.
  std::thread later([this] {
    std::this_thread::sleep_for(400ms);
    restart("15.0.9", true);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(r) << r.error().text();
  // Less than 2 s shows that the wait ends when the daemon appears and does not run to its full 3
  // s.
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
    // The snapshot changes together with the daemon, so a later status read sees the upgraded
    // service.
    adapter_->snapshot = installed("15.0.9");
    return ActionResult{true, "installed_offline", false, "", "upgraded"};
  };
  auto s = service();
  auto r = s->owner().reconcilePlatformBackend(common::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(adapter_->calls(), std::vector<std::string>{"install auto"});
  auto keys = engineKeys();
  // The stop went to the old daemon and the start to the new one; both are found because down()
  // saved the old journal. The stop has to come first, and the start is needed because the new
  // daemon comes up with its network service stopped.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(startsWith(keys, 0, "stop lifecycle-stop-")) << keys[0];
  EXPECT_TRUE(startsWith(keys, 1, "start service-switch-")) << keys[1];
  EXPECT_EQ(engine(), "running");
  // The record is removed once the running state is back; if it stayed, a later start would act on
  // it again.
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
  // Replaces the default callback, which would have started a daemon of the right version.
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
  // A missing record is read as schemaVersion 0, so 1 shows that this one is really there.
  EXPECT_EQ(record->schemaVersion, 1);
}

TEST_F(OwnerTest, StatusSaysWhyTheSessionDaemonDidNotStart) {
  auto s = service();
  {
    // Set under the lock that lastStartError() takes, as the service may ask from another thread.
    std::lock_guard l(transient_->mu);
    transient_->startError = "用户取消了 polkit 管理员授权";
  }
  EXPECT_EQ(s->GetStatus("auto").Connection, "online");  // a daemon serves: nothing to say
  // The same start error is now reported, because no daemon answers any more.
  down();
  bc::ConnectionView v = s->GetStatus("auto");
  EXPECT_EQ(v.ErrorCode, "transient_daemon_unavailable");
  EXPECT_EQ(v.Message, "临时后端进程未能启动：用户取消了 polkit 管理员授权");
}

TEST_F(OwnerTest, DaemonsOfOtherVersionsAndAPIs) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::string version, api;  // of the daemon found
    std::vector<std::string> calls;
    int ensures;
    std::string versionAfter;
    // Left unset where the case does not check the launch setting.
    std::optional<bool> launchSettingAfter;
  };
  Snapshot newerService = installed("15.1.0");
  const Case cases[] = {
      // The client sees an incompatible daemon as offline: a session daemon of the own version
      // replaces it first and is kept.
      {"incompatible API, nothing installed", notInstalled(), "15.0.9", "2.0", {}, 1, "15.0.9", false},
      // The old service's daemon cannot be asked to stop its network service; the upgrade
      // replaces it.
      {"incompatible API, old service", installed("15.0.8"), "15.0.8", "2.0", {"install auto"}, 0, "15.0.9", {}},
      {"newer session daemon", notInstalled(), "15.1.0", "1.0", {}, 0, "15.1.0", false},
      {"service newer than the shipped resources", newerService, "15.1.0", "1.0", {}, 0, "15.1.0", true},
  };
  // A case that waits out the whole period then costs 0.3 s instead of 3 s.
  deadlines_.backend.serviceStartWait = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_->snapshot = c.snapshot;
    adapter_->made.clear();
    adapter_->onAction = [this](const std::string&) {
      restart("15.0.9", false);
      adapter_->snapshot = installed("15.0.9");
      return ActionResult{true, "installed_offline", false, "", "upgraded"};
    };
    transient_->ensures = 0;
    // The daemon is restarted before its versions are set, since setVersions acts on the daemon
    // object that is then running.
    restart(c.version, false);
    daemon_->setVersions(c.version, c.api);
    // After restart(), which saves the previous case's journal here; clearing it earlier would let
    // those requests into this case.
    earlier_.clear();
    auto s = service();
    auto r = s->owner().reconcilePlatformBackend(common::Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(adapter_->calls(), c.calls);
    EXPECT_EQ(transient_->ensures, c.ensures);
    EXPECT_EQ(view().DaemonVersion, c.versionAfter);
    if (c.launchSettingAfter) {
      EXPECT_EQ(startOnDaemonLaunch(), *c.launchSettingAfter);
    }
    EXPECT_TRUE(engineKeys().empty()) << "nothing ran, so nothing is stopped or started";
    EXPECT_FALSE(fs::exists(recordPath_));
  }
}

TEST_F(OwnerTest, LaunchSettingRetriesRevisionConflicts) {
  // A read that answers an older revision, as if another writer got in between: the write that
  // follows meets a real conflict.
  auto staleRead = [this] {
    simdaemon::Json doc = daemon_->configDocument();
    // With the document at revision N the answer claims N - 1, so a write based on it no longer
    // matches the stored revision.
    doc["revision"] = doc["revision"].get<uint64_t>() - 1;
    simdaemon::Fault f;
    f.route = "/v1/config";
    f.body = simdaemon::Json{{"config", doc}}.dump();
    // Used up by one request, so the read of the next attempt needs a fault of its own.
    f.times = 1;
    return f;
  };
  simdaemon::Fault passes;  // replaces nothing, only takes its turn (the write after a stale read)
  passes.route = "/v1/config";
  passes.times = 1;
  struct Case {
    const char* name;
    int conflicts;
    std::string error;
    size_t patches;
  };
  // Each conflict costs one more write, up to three attempts: one conflict gives 2 writes, two
  // give 3, and a third conflict ends in the error, still with 3.
  const Case cases[] = {
      {"one conflict", 1, "", 2},
      {"two conflicts", 2, "", 3},
      {"three conflicts", 3, "配置持续发生 revision 冲突", 3},
  };
  auto s = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart("15.0.9", false);
    // Also makes the switch to false below a real change, so its outcome can be read from the
    // setting.
    setLaunchSetting(true);  // a revision with an older one before it
    // Faults are queued in pairs, one for the read and one for the write of an attempt. Without
    // the second, the write would use up the stale answer meant for the next read.
    for (int i = 0; i < c.conflicts; ++i) {
      daemon_->addFault(staleRead());
      daemon_->addFault(passes);
    }
    // Both journals are cleared, because setLaunchSetting() has just sent a write that must not
    // count.
    earlier_.clear();
    daemon_->clearJournal();
    auto r = s->owner().setDaemonAutoStart(false);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    // After an error the setting still has the true from above; after success it is false.
    EXPECT_EQ(startOnDaemonLaunch(), !c.error.empty());
    EXPECT_EQ(requests("PATCH", "/v1/config"), c.patches);
  }
}

TEST_F(OwnerTest, LaunchSettingIsPausedAroundTheInstall) {
  struct Case {
    const char* name;
    bool settingBefore;
    std::function<void()> arrange;
    bool approval;  // the install waits for approval
    ActionResult result;
    std::vector<std::string> calls;
    // The setting as the installer finds it; unset when the installer is not run.
    std::optional<bool> settingDuring;
    bool settingAfter;
  };
  const ActionResult installed{true, "installed_offline", false, "", "installed"};
  const Case cases[] = {
      {"paused and put back", true, [] {}, false, installed, {"install auto"}, false, true},
      {"left off when it was off", false, [] {}, false, installed, {"install auto"}, false, false},
      {"not paused: nothing installed",
       true,
       [this] { failSettings(); },
       false,
       {false, "repair_required", false, "service_autostart_suppress_failed",
        "GUI 交接前无法暂时关闭后台自动启动：配置存储不可读"},
       {},
       {},
       true},
      {"not put back",
       true,
       [] {},
       true,
       {false, "repair_required", true, "service_autostart_restore_failed", "approval；后台开机启动设置未能恢复"},
       {"install auto"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart("15.0.9", false);
    setLaunchSetting(c.settingBefore);
    adapter_->made.clear();
    transient_->ensures = 0;
    std::optional<bool> during;
    adapter_->onAction = [&](const std::string&) {
      // Read inside the installer callback, the one moment at which the pause can be seen.
      during = startOnDaemonLaunch();
      if (c.approval) {
        // Placed after the pause has been written, so that write succeeds and just the restore
        // fails.
        failSettings();  // the restore that follows cannot write
        return ActionResult{true, "requires_approval", true, "", "approval"};
      }
      return installed;
    };
    // After setLaunchSetting(), whose own read and write would fail once the settings fault is in
    // place.
    c.arrange();
    auto s = service();
    ActionResult r = s->owner().installBackendForGUITransition(common::Context::background());
    EXPECT_EQ(r.Success, c.result.Success);
    EXPECT_EQ(r.State, c.result.State);
    EXPECT_EQ(r.RequiresApproval, c.result.RequiresApproval);
    EXPECT_EQ(r.ErrorCode, c.result.ErrorCode);
    EXPECT_EQ(r.Message, c.result.Message);
    EXPECT_EQ(adapter_->calls(), c.calls);
    EXPECT_EQ(during, c.settingDuring);
    // The session daemon is needed in the approval case alone, where the installed service cannot
    // run yet.
    EXPECT_EQ(transient_->ensures, c.approval ? 1 : 0) << "a session daemon serves while approval is pending";
    daemon_->clearFaults();
    EXPECT_EQ(startOnDaemonLaunch(), c.settingAfter);
  }
}

// A record this version cannot read (a later schema, say) goes at start-up: the handoff runs as
// if there were none, and a later start click is not refused because of it.
TEST_F(OwnerTest, UnreadableRecordIsRemovedAndTheHandoffGoesOn) {
  restart("15.0.8", false);
  // Brings up the own version in place of the old daemon, whatever is online, so the handoff can
  // complete.
  transient_->onEnsure = [this] {
    restart("15.0.9", false);
    return common::Status{};
  };
  fs::create_directories(fs::path(recordPath_).parent_path());
  std::ofstream(recordPath_) << R"({"schemaVersion":2,"targetVersion":"15.0.9","wasRunning":true})";
  auto s = service();
  ASSERT_TRUE(s->startBackendHandoff());
  ASSERT_TRUE(waitForHandoffEvents(1));
  EXPECT_EQ(s->handoff().operation().phase, "completed");
  EXPECT_FALSE(s->handoff().backendHandoffFailed());
  EXPECT_FALSE(fs::exists(recordPath_));
  EXPECT_EQ(engine(), "stopped") << "nothing in the unreadable record is acted on";
  {
    std::lock_guard l(eventsMu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].second, (common::Json{{"success", true}}));
  }
  // The retry answer is for a failed handoff; here the handoff completed, so the start click is
  // not turned into another one.
  EXPECT_NE(s->RunEngineAction("auto", "start", "k1").errorCode, "backend_handoff_retry_started");
}

// --- the task around it ------------------------------------------------------------------------

TEST_F(OwnerTest, HandoffTaskReportsItsEndAndRecordsAFailure) {
  restart("15.0.8", true);
  // The reason given here ends up in the event's message, behind the step that failed.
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
  // A failed handoff has ended too, so its time of completion is recorded.
  EXPECT_TRUE(record->completedAt.has_value());
  // Starting the network service now starts the handoff again instead.
  transient_->onEnsure = [this] {
    restart("15.0.9", false);
    return common::Status{};
  };
  EXPECT_EQ(s->RunEngineAction("auto", "start", "k1").errorCode, "backend_handoff_retry_started");
  // Two in total: the failed handoff above and this retry.
  ASSERT_TRUE(waitForHandoffEvents(2));
  EXPECT_EQ(s->handoff().operation().phase, "completed");
  // The first attempt saw the network service running and kept that in the record. The retry's
  // daemon starts stopped, so the state can come from the record alone.
  EXPECT_EQ(engine(), "running");  // the recorded running state came back
  EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(OwnerTest, QuittingDuringAHandoffRecordsItAsFailedAndSaysSo) {
  // An old service whose upgrade waits for the polkit dialog when the user quits.
  adapter_->snapshot = installed("15.0.8");
  restart("15.0.8", true);
  // Tells the test that the installer has been entered, so the cancel below falls in the middle of
  // the upgrade and not before it.
  std::promise<void> installing;
  adapter_->onAction = [&](const std::string&) {
    installing.set_value();
    std::this_thread::sleep_for(300ms);  // the dialog; the install does not answer to a cancel
    return ActionResult{false, "installed_offline", false, "service_install_cancelled", "服务安装请求已取消"};
  };
  auto s = service();
  auto run = common::Context::withCancel(common::Context::background());
  ASSERT_TRUE(s->serviceStartup(run));
  // Waits for the upgrade to be under way; cancelling sooner would test a handoff that has changed
  // nothing yet.
  installing.get_future().wait();
  run->cancel();
  // Has to wait for the handoff to end, which the next check confirms. The callback also uses the
  // local promise, so the task must not outlive this test.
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

TEST_F(OwnerTest, ServiceActionTakesOverFromARunningHandoff) {
  struct Case {
    const char* name;
    bool committing;  // the handoff is upgrading the service; else it waits for the service to come up
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"an upgrade under way is waited for", true, {"install auto", "restart"}},
      {"waiting for the service is cancelled", false, {"restart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    // A shared future can be copied into the callback, which then keeps its own handle while the
    // test holds the promise.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> reached;
    adapter_->made.clear();
    adapter_->onAction = [&, released](const std::string& what) {
      // The restart that the test asks for goes through the same callback and must answer at once;
      // blocking it too would hang the action.
      if (what != "install auto") return ActionResult{true, "installed_offline", false, "", "restarted"};
      // May run once per case: setting a promise a second time throws.
      reached.set_value();
      released.wait();
      restart("15.0.9", false);
      // The snapshot follows the new daemon, so the action that takes over finds an upgraded
      // service.
      adapter_->snapshot = installed("15.0.9");
      return ActionResult{true, "installed_offline", false, "", "upgraded"};
    };
    if (c.committing) {
      adapter_->snapshot = installed("15.0.8");
      restart("15.0.8", true);
    } else {
      adapter_->snapshot = installed("15.0.9");
      down();
      // So long that an action finishing within 2 s can only have cancelled the wait, not sat
      // through it.
      deadlines_.backend.serviceStartWait = 60s;
    }
    auto s = service();
    ASSERT_TRUE(s->startBackendHandoff());
    if (c.committing) {
      ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
    } else {
      // Polls for up to about 5 s until the handoff is in its waiting phase, so the action meets
      // it there and not before it has begun.
      for (int i = 0; i < 250 && s->handoff().operation().phase != "waiting_for_service"; ++i)
        std::this_thread::sleep_for(20ms);
      ASSERT_EQ(s->handoff().operation().phase, "waiting_for_service");
    }
    const auto began = std::chrono::steady_clock::now();
    // Runs on its own thread because RestartService() blocks until the handoff has ended, while
    // this thread has to observe that and then release the installer.
    auto action = std::async(std::launch::async, [&] { return s->RestartService(); });
    if (c.committing) {
      EXPECT_EQ(action.wait_for(300ms), std::future_status::timeout) << "the upgrade is not cut short";
      EXPECT_EQ(s->handoff().operation().phase, "committing");
    }
    // Lets the blocked installer finish. In the waiting case nothing depends on it.
    release.set_value();
    ASSERT_EQ(action.wait_for(20s), std::future_status::ready);
    ActionResult r = action.get();
    EXPECT_TRUE(r.Success) << r.Message;
    if (!c.committing) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "cancelled, not waited for";
    }
    // The order matters: the upgrade finishes before the restart begins, and a cancelled wait
    // leaves no install call behind.
    EXPECT_EQ(adapter_->calls(), c.calls);
    EXPECT_FALSE(s->handoff().running());
    EXPECT_FALSE(s->handoff().backendHandoffFailed()) << "an interrupted handoff is no failure";
    EXPECT_FALSE(fs::exists(recordPath_));
    // Gives an event sent late the time to arrive before it is counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handoffEvents(), 0u) << "the page hears of the action, not of the handoff";
  }
}

TEST(HandoffRecord, ReadRules) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "Nimbarra/backend-handoff.json";
  // Neither an empty path nor a missing file is an error: both read as a record with schemaVersion
  // 0, which stands for "no record".
  EXPECT_EQ(readBackendHandoff("", "15.0.9")->schemaVersion, 0);
  EXPECT_EQ(readBackendHandoff(path, "15.0.9")->schemaVersion, 0);
  // The record is for 15.0.8 while the reads ask for 15.0.9.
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
  // Unreadable: logged with its path and removed, and read as no record, so that it cannot fail
  // every later handoff.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, since the read before it removed the file.
    dir.write("Nimbarra/backend-handoff.json", c.content);
    ::testing::internal::CaptureStderr();
    auto r = readBackendHandoff(path, "15.0.9");
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->schemaVersion, 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(logged.find(path), std::string::npos) << logged;
    EXPECT_NE(logged.find("交接记录格式无效"), std::string::npos) << logged;
  }
  // One that cannot even be removed is still an error.
  fs::create_directories(dir / "Nimbarra/backend-handoff.json/x");
  // A directory with an entry in it now stands at the path, which a plain file removal cannot
  // delete.
  EXPECT_FALSE(readBackendHandoff(path, "15.0.9"));
  fs::remove_all(dir / "Nimbarra/backend-handoff.json");
  EXPECT_EQ(writeBackendHandoff("", {}).error().text(), "交接记录路径不可用");
}

// --- the maintenance actions -------------------------------------------------------------------

TEST_F(OwnerTest, InstallStopsTheSessionDaemonAndInstalls) {
  restart("15.0.9", true);
  adapter_->onAction = [this](const std::string&) {
    // Plays the installer's part: the session daemon is replaced by the service's daemon.
    restart("15.0.9", true);  // the service starts the network service (its launch setting is on)
    return ActionResult{true, "installed_offline", false, "", "installed"};
  };
  auto s = service();
  // The blanks around the location are trimmed before it is checked and passed on, as the recorded
  // call shows.
  ActionResult r = s->InstallService(serviceinstall::InstallOptions{" usr-local "});
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(adapter_->calls(), std::vector<std::string>{"install usr-local"});
  EXPECT_EQ(transient_->stops, 1);
  // The installed service provides the daemon, so no session daemon is started afterwards.
  EXPECT_EQ(transient_->ensures, 0);
  EXPECT_TRUE(startOnDaemonLaunch());
}

TEST_F(OwnerTest, CancelledInstallPutsTheSessionBack) {
  restart("15.0.9", true);
  adapter_->onAction = [](const std::string&) {
    return ActionResult{false, "not_installed", false, "service_install_cancelled",
                        "服务安装未完成；用户已取消权限请求"};
  };
  // The session daemon really goes down here, so the failed install leaves no backend until Ensure
  // is called.
  transient_->onStop = [this] {
    down();
    return common::Status{};
  };
  auto s = service();
  ActionResult r = s->InstallService(serviceinstall::InstallOptions{});
  EXPECT_EQ(r.ErrorCode, "service_install_cancelled");
  EXPECT_EQ(transient_->ensures, 1);
  ASSERT_TRUE(up());
  // The install switched the launch setting on; with no service installed it has to be off again.
  EXPECT_FALSE(startOnDaemonLaunch());
  // The default Ensure brings the daemon up with its network service stopped, so this shows a
  // start made by the service under test.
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
  // Uninstalling first switches the launch setting off; the cancelled attempt has to switch it
  // back on without starting the network service.
  EXPECT_TRUE(startOnDaemonLaunch());
  EXPECT_EQ(engine(), "stopped");
  EXPECT_TRUE(engineKeys().empty()) << "nothing was started";
}

TEST_F(OwnerTest, ActionRefusalsTable) {
  auto s = service();
  // Another lifecycle action holds the gate.
  {
    // The gate stays taken while `held` lives, that is until the end of this block. The actions
    // after the block can therefore run.
    auto held = s->lifecycleGate().beginLifecycleAction();
    for (auto r : {s->InstallService({}), s->UninstallService(), s->ResetServiceInstallation(), s->RestartService()}) {
      EXPECT_EQ(r.ErrorCode, "application_action_in_progress");
      EXPECT_EQ(r.Message, "程序正在执行其他服务操作");
      // The state is left empty because the refusal says nothing about the installation.
      EXPECT_EQ(r.State, "");
    }
    EXPECT_EQ(s->StopServiceAndQuit().errorCode, "application_action_in_progress");
  }
  // A location that is not accepted is refused before the adapter is called; the empty call list
  // further down covers this action too.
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
  // Neither restart nor reset may touch the installation while the network service is still
  // running.
  EXPECT_TRUE(adapter_->calls().empty());
  // A service without a usable client configuration still answers with an error result and repeats
  // the requested 30 seconds.
  auto delay = ControlService(common::fail("no paths"), {}).SetServiceStartupDelay(30);
  EXPECT_EQ(delay.ErrorCode, "service_startup_delay_unavailable");
  EXPECT_EQ(delay.DelaySeconds, 30);
}

TEST_F(OwnerTest, StopAndQuitAnswersThenQuits) {
  adapter_->snapshot = installed("15.0.9");
  auto s = service();
  auto before = std::chrono::steady_clock::now();
  DirectoryActionResult r = s->StopServiceAndQuit();
  // Taken as soon as the answer is back, to measure the delay up to the quit hook.
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "网络服务已停止并恢复系统状态，正在退出界面");
  EXPECT_FALSE(quitAt_.has_value()) << "quit before the answer";
  EXPECT_EQ(engine(), "stopped");
  EXPECT_TRUE(up()) << "an installed service keeps its daemon";
  // Waits up to 30 s, so a slow machine fails the time check below and does not end the wait too
  // soon.
  for (int i = 0; i < 3000 && !quit_; ++i) std::this_thread::sleep_for(10ms);
  // Checked before quitAt_ is read, since the flag is what makes the stored time readable from
  // this thread.
  ASSERT_TRUE(quit_);
  // The delay is 150 ms, but part of it may have passed before `answered` was taken, hence the
  // lower bound of 100 ms.
  EXPECT_GE(*quitAt_ - answered, 100ms);
  EXPECT_LT(*quitAt_ - before, 2s);
  // The gate stays taken after a successful stop, so no start can slip in before the window
  // closes.
  EXPECT_EQ(s->RunEngineAction("auto", "start", "k").errorCode, "application_action_in_progress");
}

TEST_F(OwnerTest, QuittingShutsDownAStoppedSessionDaemonOnly) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    restart("15.0.9", running);
    bool asked = false;
    // The callback uses a local variable of this round; the next restart() replaces the daemon
    // that holds it.
    daemon_->onStopRequested([&] { asked = true; });
    auto s = service();
    s->serviceShutdown();
    // With the network service running the daemon must go on serving after the window has closed;
    // a stopped one has no more use.
    EXPECT_EQ(asked, !running);
  }
}

TEST_F(OwnerTest, FirstStartAfterAnUpdate) {
  const std::string exe = dir_ / "frontend";
  std::ofstream(exe) << "new program";
  // The expected hash is worked out from the very bytes written to the program file, so the rows
  // that use it pass the check and the made-up hash of 64 c's does not.
  const std::string sum = common::sha256Hex("new program");
  struct Case {
    std::string name;
    std::string hash;
    bool serviceInstalled;
    // Runs after the defaults are restored and before the service is built, so it can replace a
    // callback or the snapshot.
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
    // Each case starts with no daemon, as after an update has shut the old one down.
    down();
    adapter_->snapshot = notInstalled();
    adapter_->onAction = nullptr;
    transient_->onEnsure = [this] {
      if (view().Connection != "online") restart("15.0.9", false);
      return common::Status{};
    };
    c.arrange();
    // The row's index gives each case a marker path of its own, so a marker left by an earlier
    // success cannot be mistaken for this one's.
    const std::string marker = dir_ / ("marker/" + std::to_string(&c - cases) + "/health.json");
    appupdate::Resume r{marker, true, c.serviceInstalled, "15.0.9", c.hash};
    auto s = service(r, exe);
    std::optional<std::string> failedWith;
    // These hooks take the place of those set in service(), so this case sends no events to
    // events_.
    ShellHooks hooks;
    // Writes to a local variable of this round; serviceShutdown() at the end of the round comes
    // before that variable goes.
    hooks.fail = [&](const common::Error& e) { failedWith = e.text(); };
    s->installShellHooks(hooks);
    ASSERT_TRUE(s->serviceStartup(common::Context::background())) << "the start-up itself goes on";
    auto outcome = s->resumeOutcome();
    ASSERT_TRUE(outcome.valid());
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    // The outcome is read twice, which a shared future allows and a plain one does not.
    EXPECT_EQ(outcome.get() ? "" : outcome.get().error().text(), c.error);
    // Read right after the outcome is ready, so the fail hook has to be called before the outcome
    // is set.
    EXPECT_EQ(failedWith.value_or(""), c.error) << "a failure ends the program's run";
    // The marker is written on success alone. It is what tells that the new program came up well,
    // so a failed start must not leave one.
    EXPECT_EQ(fs::exists(marker), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(engine(), c.engine);
      EXPECT_FALSE(s->handoff().running()) << "no handoff on the resume path";
    }
    s->serviceShutdown();
  }
}

// What a maintenance action answered, in one shape for both result records.
struct Outcome {
  // The four fields that the table below compares, whichever result type the action returned.
  bool success;
  std::string state;
  std::string code;
  std::string message;
};
Outcome outcome(const ActionResult& r) { return {r.Success, r.State, r.ErrorCode, r.Message}; }
// This result type has no state, so rows for stopping and quitting expect an empty one.
Outcome outcome(const DirectoryActionResult& r) { return {r.success, "", r.errorCode, r.message}; }

TEST_F(OwnerTest, MaintenanceErrorsTable) {
  using common::fail;
  using common::Status;
  // The reason for a session daemon that does not stop. Some rows expect it in the message, others
  // a general text.
  const auto pkexecGone = [] { return fail("pkexec 已退出"); };
  // The session daemon comes back with its network service stopped, and cannot start it.
  const auto ensureCannotStart = [this] {
    restart("15.0.9", false);
    // After restart(), since the failure is set on the daemon then running. It is the source of
    // the trial run message in the expected texts.
    daemon_->setTrialFailure(true);
    return Status{};
  };
  const auto stopsCleanly = [this] {
    down();
    return Status{};
  };
  struct Case {
    const char* name;
    // Runs after the defaults are restored and before the service is built, so changes to
    // deadlines_ take effect and callbacks can be replaced.
    std::function<void()> arrange;
    std::function<Outcome(ControlService&)> act;
    Outcome expected;
    std::vector<std::string> calls;
  };
  const auto install = [](ControlService& s) { return outcome(s.InstallService({})); };
  const auto uninstall = [](ControlService& s) { return outcome(s.UninstallService()); };
  const Case cases[] = {
      {"a handoff that does not end in time",
       [this] {
         adapter_->snapshot = installed("15.0.8");
         // Short enough that the action gives up while the installer below is still blocked.
         deadlines_.handoffTakeover = 100ms;
       },
       [this](ControlService& s) {
         std::promise<void> reached, release;
         std::shared_future<void> released = release.get_future().share();
         // `reached` is captured by reference, so the handoff has to end before this function
         // returns.
         adapter_->onAction = [&reached, released](const std::string&) {
           reached.set_value();
           released.wait();
           return ActionResult{false, "installed_offline", false, "service_install_failed", "x"};
         };
         s.startBackendHandoff();
         // The action starts once the installer is running, when the handoff can no longer be
         // cancelled and must be waited for.
         reached.get_future().wait();
         Outcome o = outcome(s.RestartService());
         // After the action has timed out: letting the installer go is what allows the handoff to
         // end, and stopBackendHandoff() then waits for it while the promises still exist.
         release.set_value();
         s.handoff().stopBackendHandoff();
         return o;
       },
       {false, "repair_required", "backend_handoff_takeover_timeout", "等待启动交接进入稳定终态超时"},
       {"install auto"}},
      {"install: the launch setting cannot be saved",
       [this] { failSettings(); },
       install,
       {false, "repair_required", "service_autostart_config_failed",
        "无法保存自动启动设置，未安装系统启动项：配置存储不可读"},
       {}},
      {"uninstall: the launch setting cannot be switched off",
       [this] {
         adapter_->snapshot = installed("15.0.9");
         failSettings();
       },
       uninstall,
       {false, "repair_required", "service_autostart_config_failed",
        "无法关闭自动启动设置，未卸载系统启动项：配置存储不可读"},
       {}},
      {"install: the session daemon does not stop",
       [&] { transient_->onStop = pkexecGone; },
       install,
       {false, "repair_required", "transient_daemon_shutdown_failed", "当前控制服务未能安全停止，未安装自动启动服务"},
       {}},
      {"install: the session daemon does not stop, nor can anything be put back",
       [this, pkexecGone] {
         transient_->onStop = [this, pkexecGone] {
           // Comes before the faults because they belong to one daemon object; set earlier, they
           // would be lost with the old one. The launch setting has been saved by then, so its
           // rollback is what fails.
           restart("15.0.9", false);  // it went down after all, and came back stopped
           failSettings();
           daemon_->setTrialFailure(true);
           return pkexecGone();
         };
       },
       install,
       {false, "repair_required", "transient_daemon_shutdown_failed",
        "当前控制服务未能安全停止，未安装自动启动服务；自动启动设置回滚失败：配置存储不可读；"
        "原先运行的服务也未能自动恢复：试运行预检未通过"},
       {}},
      {"install fails and the launch setting stays on",
       [this, stopsCleanly] {
         // The network service is stopped from the outset, so the expected message speaks of the
         // launch setting and not of a service to be restarted.
         restart("15.0.9", false);
         transient_->onStop = stopsCleanly;
         transient_->onEnsure = [this] {
           // The fault is set on the daemon that comes back, so saving the setting before the
           // install works and putting it back afterwards does not.
           restart("15.0.9", false);
           failSettings();
           return Status{};
         };
         adapter_->onAction = [](const std::string&) {
           return ActionResult{false, "not_installed", false, "service_install_cancelled",
                               "服务安装未完成；用户已取消权限请求"};
         };
       },
       install,
       {false, "repair_required", "service_autostart_config_rollback_failed",
        "服务安装未完成；用户已取消权限请求；自动启动设置回滚失败：配置存储不可读"},
       {"install auto"}},
      {"uninstall fails and the launch setting stays off",
       [this] {
         adapter_->snapshot = installed("15.0.9");
         adapter_->onAction = [this](const std::string&) {
           // Set during the uninstall, after the launch setting was switched off, so the failure
           // hits the attempt to switch it on again.
           failSettings();
           return ActionResult{false, "installed_offline", false, "service_uninstall_cancelled", "cancelled"};
         };
       },
       uninstall,
       {false, "repair_required", "service_autostart_config_rollback_failed",
        "cancelled；自动启动设置恢复失败：配置存储不可读\n配置存储不可读"},
       {"uninstall"}},
      {"uninstall: the network service does not come back",
       [this, ensureCannotStart] {
         adapter_->snapshot = installed("15.0.9");
         adapter_->onAction = [this](const std::string&) {
           // The service's daemon goes with the service, which makes the session daemon necessary
           // that then cannot start the network service.
           down();
           adapter_->snapshot = notInstalled();
           return ActionResult{true, "not_installed", false, "", "removed"};
         };
         transient_->onEnsure = ensureCannotStart;
       },
       uninstall,
       {false, "repair_required", "engine_state_restore_failed",
        "自动服务已关闭，但原先运行的服务未能自动恢复：试运行预检未通过"},
       {"uninstall"}},
      {"install awaits approval and the session daemon cannot start the network service",
       [this, ensureCannotStart, stopsCleanly] {
         transient_->onStop = stopsCleanly;
         transient_->onEnsure = ensureCannotStart;
         // The install counts as successful but waits for approval, so a session daemon has to
         // serve meanwhile. The error comes from that daemon's failed start, and the state stays
         // "requires_approval".
         adapter_->onAction = [](const std::string&) {
           return ActionResult{true, "requires_approval", true, "", "等待批准"};
         };
       },
       install,
       {false, "requires_approval", "engine_state_restore_failed",
        "自动服务等待系统批准，当前临时服务未能自动启动：试运行预检未通过"},
       {"install auto"}},
      {"reset: no session daemon afterwards",
       [this] {
         adapter_->snapshot = installed("15.0.9");
         adapter_->onAction = [this](const std::string&) {
           down();
           return ActionResult{true, "not_installed", false, "", "removed"};
         };
         // The reset itself is done by then, so the expected result is still a success, with an
         // error code for the missing session daemon.
         transient_->onEnsure = [] { return fail("polkit 不可用"); };
       },
       [](ControlService& s) { return outcome(s.ResetServiceInstallation()); },
       {true, "not_installed", "service_reset_transient_unavailable",
        "后台服务已重置，用户配置和证书已保留；临时控制后端未能恢复：polkit 不可用"},
       {"uninstall"}},
      {"stop and quit without a quit hook",
       [] {},
       [](ControlService& s) {
         // Takes away the quit hook that service() installed; without one the action must refuse
         // and leave the daemon as it is.
         s.installShellHooks({});
         return outcome(s.StopServiceAndQuit());
       },
       {false, "", "application_quit_unavailable", "当前界面无法完成程序退出"},
       {}},
      {"stop and quit without a control client",
       [] {},
       [](ControlService&) {
         // A service of its own, built from a configuration error. It gets a quit hook so that the
         // missing client, and not a missing hook, is the reason for the refusal.
         ControlService unconfigured(fail("no paths"), {});
         ShellHooks hooks;
         hooks.quit = [] {};
         unconfigured.installShellHooks(hooks);
         return outcome(unconfigured.StopServiceAndQuit());
       },
       {false, "", "backend_shutdown_unavailable", "后端安全退出功能不可用"},
       {}},
      {"stop and quit: the session daemon does not stop",
       [&] { transient_->onStop = pkexecGone; },
       [](ControlService& s) { return outcome(s.StopServiceAndQuit()); },
       {false, "", "backend_shutdown_failed", "服务或后端未能安全停止，界面已保留：pkexec 已退出"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The network service runs at the start of each case, unless arrange restarts the daemon with
    // it stopped.
    restart("15.0.9", true);
    adapter_->snapshot = notInstalled();
    adapter_->made.clear();
    // The callbacks are cleared too, since those of an earlier case may refer to variables that no
    // longer exist.
    adapter_->onAction = nullptr;
    transient_->onStop = nullptr;
    transient_->onEnsure = [this] {
      if (view().Connection != "online") restart("15.0.9", false);
      return Status{};
    };
    // Undoes the short takeover deadline of the first case.
    deadlines_ = shortDeadlines();
    c.arrange();
    auto s = service();
    Outcome o = c.act(*s);
    EXPECT_EQ(o.success, c.expected.success);
    EXPECT_EQ(o.state, c.expected.state);
    EXPECT_EQ(o.code, c.expected.code);
    EXPECT_EQ(o.message, c.expected.message);
    EXPECT_EQ(adapter_->calls(), c.calls);
  }
  // Twice the quit delay of 150 ms, so a quit scheduled by mistake in the last case would have
  // happened by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(quitAt_.has_value()) << "no failed stop and quit quits";
}

}  // namespace
}  // namespace nbr::frontend
