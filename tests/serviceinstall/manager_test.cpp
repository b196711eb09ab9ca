/*
 * Drives Manager through a scripted adapter and checks what callers see before, during and after a
 * service action. Manager keeps a cached snapshot; an action starts from it, shows a provisional
 * version while it runs and drops the cache when it ends. The adapter counts status reads and
 * records actions, so the tests can tell an answer from the cache from a fresh one and a refused
 * call from one that got through. Tests with a running action must call hold() before starting it,
 * then waitUntilEntered(), and release() before they collect the result.
 */
#include "serviceinstall/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace nbr::serviceinstall {
namespace {

using common::Context;
using common::ContextPtr;

// Fills the optional fields and turns on the can-flags, so that a test can see which of them
// ProvisionalSnapshot clears and which it keeps, and so that the JSON test has each optional key
// to print. RequiresApproval keeps its default.
Snapshot installedSnapshot() {
  Snapshot s;
  s.State = "installed_offline";
  s.Manager = "systemd / polkit";
  s.AvailableVersion = "15.0.9";
  s.InstalledVersion = "15.0.8";
  s.CanInstall = s.CanUninstall = s.CanInstallTerminal = s.CanUninstallTerminal = true;
  s.CanChangeLocation = true;
  s.InstalledLocation = "var-lib";
  s.RecommendedLocation = "usr-local";
  s.LocationReasonCode = "default_compatibility";
  s.RecommendationReason = "reason";
  s.ErrorCode = "some_code";
  s.Message = "installed";
  return s;
}

// An adapter whose answers the test sets and whose actions can be held until the test lets them
// finish.
class FakeAdapter : public Adapter {
 public:
  // The settings down to external are plain fields without a lock, so a test changes them only
  // while no call into the adapter is running.
  Snapshot status = installedSnapshot();
  bool withOptions = true;
  bool withTerminal = true;
  bool external = false;
  // Atomic because Status counts without taking mu_, and an action started on another thread may
  // call it.
  std::atomic<int> statusCalls{0};
  std::vector<std::string> calls;  // guarded by mu_

  Snapshot Status(const ContextPtr&) override {
    ++statusCalls;
    return status;
  }
  ActionResult Install(const ContextPtr&) override { return act("install auto"); }
  ActionResult Uninstall(const ContextPtr&) override { return act("uninstall"); }
  ActionResult Restart(const ContextPtr&) override { return act("restart"); }
  ActionResult OpenApprovalSettings(const ContextPtr&) override { return act("approval"); }
  std::optional<ActionResult> InstallWithOptions(const ContextPtr&, const InstallOptions& o) override {
    // An empty optional tells Manager that the adapter has no location options. Manager then falls
    // back to Install for auto and reports an error for a fixed location.
    if (!withOptions) return std::nullopt;
    return act("install " + o.LinuxLocationMode);
  }
  // Neither takes mu_ nor records anything, so it answers even while an action is held and never
  // shows up in recorded().
  std::optional<TerminalCommandResult> TerminalCommand(std::string_view action, const InstallOptions& o) override {
    if (!withTerminal) return std::nullopt;
    return TerminalCommandResult{true, std::string(action) + " " + o.LinuxLocationMode, "", "m"};
  }
  bool StatusCanChangeExternally() override { return external; }

  // Makes the next actions wait in the adapter until release().
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void waitUntilEntered() {
    std::unique_lock l(mu_);
    // entered_ is set by the first action and never reset, so this wait is meaningful once per
    // adapter: after a first action has entered, it returns at once.
    cv_.wait(l, [&] { return entered_; });
  }
  void release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> recorded() {
    std::lock_guard l(mu_);
    return calls;
  }

 private:
  // Common body of the recorded actions. It notes the call and signals entry before it waits, so a
  // test that returns from waitUntilEntered() knows that the action is inside the adapter. Waiting
  // on cv_ gives up mu_, which lets recorded() and release() take the lock meanwhile.
  ActionResult act(const std::string& what) {
    std::unique_lock l(mu_);
    calls.push_back(what);
    entered_ = true;
    // One condition variable serves both the entry and the release, so all waiters are woken and
    // each tests its own condition again.
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    return {true, "installed_offline", false, "", "done " + what};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool entered_ = false;
};

const ContextPtr ctx = Context::background();

TEST(Provisional, StateAndMessageByActionAndInstallation) {
  // The base case has no version, no can-flag and a state of not_installed, which makes an install
  // a first install. The variants below add signs of an existing service, and each of them turns
  // the same action into an upgrade: a version together with repair_required, the ability to
  // uninstall, or the state requires_approval.
  Snapshot none;
  none.State = "not_installed";
  none.Message = "m";
  Snapshot repairWithVersion = none;
  repairWithVersion.State = "repair_required";
  repairWithVersion.InstalledVersion = "15.0.1";
  Snapshot uninstallable = none;
  uninstallable.CanUninstall = true;
  Snapshot approval = none;
  approval.State = "requires_approval";
  struct Case {
    const char* action;
    Snapshot from;
    const char* state;
    const char* message;
  } cases[] = {
      {"uninstall", installedSnapshot(), "uninstalling", "正在卸载自动服务"},
      {"restart", installedSnapshot(), "restarting", "正在强制重启后台服务"},
      {"install", installedSnapshot(), "upgrading", "正在升级或修复自动服务"},
      {"install", repairWithVersion, "upgrading", "正在升级或修复自动服务"},
      {"install", uninstallable, "upgrading", "正在升级或修复自动服务"},
      {"install", approval, "upgrading", "正在升级或修复自动服务"},
      {"install", none, "installing", "正在安装自动服务"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " over " + c.from.State);
    Snapshot p = ProvisionalSnapshot(c.action, c.from);
    EXPECT_EQ(p.State, c.state);
    EXPECT_EQ(p.Message, c.message);
    // While an action runs, nothing else may be offered, so the can-flags are cleared along with
    // the old error. Versions, locations and the manager name stay, because they still describe
    // the machine.
    EXPECT_FALSE(p.CanInstall || p.CanUninstall || p.CanInstallTerminal || p.CanUninstallTerminal ||
                 p.RequiresApproval || p.CanChangeLocation);
    EXPECT_EQ(p.ErrorCode, "");
    EXPECT_EQ(p.InstalledVersion, c.from.InstalledVersion);
    EXPECT_EQ(p.AvailableVersion, c.from.AvailableVersion);
    EXPECT_EQ(p.RecommendedLocation, c.from.RecommendedLocation);
    EXPECT_EQ(p.InstalledLocation, c.from.InstalledLocation);
    EXPECT_EQ(p.Manager, c.from.Manager);
  }
}

TEST(Manager, StatusIsCachedUntilAnActionEnds) {
  auto a = std::make_shared<FakeAdapter>();
  Manager m(a);
  EXPECT_EQ(m.Status(ctx).Message, "installed");
  // The adapter's answer changes behind Manager's back; the old message in the next check proves
  // that the cache answered.
  a->status.Message = "changed by the terminal";
  EXPECT_EQ(m.Status(ctx).Message, "installed");
  EXPECT_EQ(a->statusCalls, 1);
  // The action starts from the cached snapshot and drops it when it ends, whatever the result.
  EXPECT_TRUE(m.Restart(ctx).Success);
  EXPECT_EQ(a->statusCalls, 1);
  // The end of Restart dropped the cache, so this call reads the adapter again and sees the new
  // message.
  EXPECT_EQ(m.Status(ctx).Message, "changed by the terminal");
  EXPECT_EQ(a->statusCalls, 2);
  // Approval settings drop it too.
  m.OpenApprovalSettings(ctx);
  m.Status(ctx);
  EXPECT_EQ(a->statusCalls, 3);
}

TEST(Manager, StatusThatChangesExternallyIsNeverCached) {
  auto a = std::make_shared<FakeAdapter>();
  a->external = true;
  Manager m(a);
  m.Status(ctx);
  m.Status(ctx);
  EXPECT_EQ(a->statusCalls, 2);
}

TEST(Manager, OneActionAtATime) {
  auto a = std::make_shared<FakeAdapter>();
  Manager m(a);
  // Must come before the action starts, or the action could finish before the other calls are
  // tried.
  a->hold();
  // The async policy forces a separate thread. A deferred task would not start before first.get(),
  // and waitUntilEntered() would wait forever.
  auto first = std::async(std::launch::async, [&] { return m.Install(ctx, InstallOptions{}); });
  a->waitUntilEntered();

  // Others are refused at once with the provisional state and message.
  for (auto r : {m.Install(ctx, InstallOptions{}), m.Uninstall(ctx), m.Restart(ctx), m.OpenApprovalSettings(ctx)}) {
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.State, "upgrading");
    EXPECT_EQ(r.ErrorCode, "service_action_in_progress");
    EXPECT_EQ(r.Message, "正在升级或修复自动服务");
  }
  // The busy check comes before the support check. With no action running, this adapter gives
  // service_startup_delay_unsupported instead. The requested delay is handed back in the refusal.
  auto delay = m.SetStartupDelay(ctx, 30);
  EXPECT_EQ(delay.ErrorCode, "service_action_in_progress");
  EXPECT_EQ(delay.Message, "后台服务正在执行其他操作");
  EXPECT_EQ(delay.DelaySeconds, 30);
  EXPECT_EQ(m.StartInstalled(ctx).error().text(), "后台服务正在执行其他操作");

  Snapshot during = m.Status(ctx);
  EXPECT_EQ(during.State, "upgrading");
  EXPECT_FALSE(during.CanInstall || during.CanUninstall || during.CanChangeLocation);
  EXPECT_EQ(during.ErrorCode, "");
  // The terminal command does not wait for the running action.
  EXPECT_TRUE(m.TerminalCommand("install", InstallOptions{}).Success);

  // first.get() blocks until the adapter returns, so the release has to come first.
  a->release();
  EXPECT_EQ(first.get().Message, "done install auto");
  // A single record proves that the refused calls never reached the adapter.
  EXPECT_EQ(a->recorded(), std::vector<std::string>{"install auto"});
  EXPECT_EQ(m.Status(ctx).State, "installed_offline");
}

TEST(Manager, InstallLocationModes) {
  struct Case {
    const char* mode;
    bool withOptions;
    std::string adapterCall;  // empty: the adapter is not asked
    const char* code;
  } cases[] = {
      {" usr-local ", true, "install usr-local", ""},
      {"", true, "install auto", ""},
      {"\tvar-lib\n", true, "install var-lib", ""},
      {"USR-LOCAL", true, "", "service_install_location_invalid"},
      {"opt", false, "", "service_install_location_invalid"},
      {"var-lib", false, "", "service_install_location_unsupported"},
      {" auto", false, "install auto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto a = std::make_shared<FakeAdapter>();
    a->withOptions = c.withOptions;
    Manager m(a);
    // The mode is parsed before support is considered: opt is invalid even on an adapter without
    // options, while var-lib there is valid but unsupported. Auto needs no options, so it still
    // installs through the plain Install call.
    ActionResult r = m.Install(ctx, InstallOptions{c.mode});
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(a->recorded(), c.adapterCall.empty() ? std::vector<std::string>{} : std::vector{c.adapterCall});
    if (std::string(c.code) == "service_install_location_invalid") {
      EXPECT_EQ(r.Message, "Linux 后台服务安装位置模式无效");
      EXPECT_EQ(r.State, "repair_required");
      EXPECT_EQ(a->statusCalls, 0);  // no action was begun
    }
    if (std::string(c.code) == "service_install_location_unsupported") {
      EXPECT_EQ(r.Message, "当前平台不支持 Linux 后台服务安装位置选项");
    }
  }
}

TEST(Manager, TerminalCommand) {
  auto a = std::make_shared<FakeAdapter>();
  Manager m(a);
  EXPECT_EQ(m.TerminalCommand("install", InstallOptions{" var-lib"}).Command, "install var-lib");
  // The fake would accept any mode text, so this refusal comes from Manager itself.
  auto bad = m.TerminalCommand("install", InstallOptions{"x"});
  EXPECT_EQ(bad.ErrorCode, "service_install_location_invalid");
  EXPECT_EQ(bad.Message, "Linux 后台服务安装位置模式无效");
  a->withTerminal = false;
  auto none = m.TerminalCommand("uninstall", InstallOptions{});
  EXPECT_EQ(none.ErrorCode, "service_terminal_command_unsupported");
  EXPECT_EQ(none.Message, "当前平台不支持终端服务命令");
}

TEST(Manager, WithoutAdapterEverythingIsUnsupported) {
  // A null adapter is allowed, and Manager then answers each call itself. The JSON is compared as
  // whole text, so the key order and the absence of empty fields such as the versions are part of
  // the check.
  Manager m(nullptr);
  Snapshot s = m.Status(ctx);
  EXPECT_EQ(
      common::encode(toJson(s)),
      R"({"state":"repair_required","manager":"unsupported","canInstall":false,"canUninstall":false,)"
      R"("canInstallTerminal":false,"canUninstallTerminal":false,"requiresApproval":false,)"
      R"("canChangeLocation":false,"errorCode":"service_manager_unsupported","message":"当前平台不支持服务管理原型"})");
  for (auto r : {m.Install(ctx, InstallOptions{}), m.Uninstall(ctx), m.Restart(ctx), m.OpenApprovalSettings(ctx)}) {
    EXPECT_EQ(common::encode(toJson(r)),
              R"({"success":false,"state":"repair_required","requiresApproval":false,)"
              R"("errorCode":"service_manager_unsupported","message":"当前平台不支持此服务动作"})");
  }
  EXPECT_EQ(m.TerminalCommand("install", InstallOptions{}).ErrorCode, "service_terminal_command_unsupported");
  EXPECT_EQ(common::encode(toJson(m.SetStartupDelay(ctx, 12))),
            R"({"success":false,"errorCode":"service_startup_delay_unsupported",)"
            R"("message":"当前平台不支持设置后台服务启动延迟","delaySeconds":12})");
  EXPECT_EQ(m.StartInstalled(ctx).error().text(), "当前平台服务管理器不支持无授权启动已注册任务");
}

TEST(Manager, LinuxLacksDelayAndUnauthorisedStart) {
  auto a = std::make_shared<FakeAdapter>();
  Manager m(a);
  m.Status(ctx);
  // FakeAdapter overrides nothing for a delay or an unauthorised start, so Manager reports both as
  // unsupported.
  EXPECT_EQ(m.SetStartupDelay(ctx, 5).ErrorCode, "service_startup_delay_unsupported");
  EXPECT_EQ(m.StartInstalled(ctx).error().text(), "当前平台服务管理器不支持无授权启动已注册任务");
  // Neither did anything, so the cached status stays.
  m.Status(ctx);
  EXPECT_EQ(a->statusCalls, 1);
}

TEST(Records, SnapshotOmitsEmptyOptionalFields) {
  // The key order is fixed by this comparison. Booleans are written even when false, as
  // requiresApproval shows; the empty Command in the second check is left out.
  EXPECT_EQ(
      common::encode(toJson(installedSnapshot())),
      R"({"state":"installed_offline","manager":"systemd / polkit","availableVersion":"15.0.9",)"
      R"("installedVersion":"15.0.8","canInstall":true,"canUninstall":true,"canInstallTerminal":true,)"
      R"("canUninstallTerminal":true,"requiresApproval":false,"installedLocation":"var-lib",)"
      R"("recommendedLocation":"usr-local","locationReasonCode":"default_compatibility",)"
      R"("recommendationReason":"reason","canChangeLocation":true,"errorCode":"some_code","message":"installed"})");
  EXPECT_EQ(common::encode(toJson(TerminalCommandResult{false, "", "c", "m"})),
            R"({"success":false,"errorCode":"c","message":"m"})");
}

}  // namespace
}  // namespace nbr::serviceinstall
