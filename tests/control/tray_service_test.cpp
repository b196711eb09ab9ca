/*
 * Runs the tray's start and stop actions against a simulated daemon and checks the menu label, the
 * next action and the enabled flag that follow. Each status is asked for anew from the control
 * service, so it shows the daemon's state at that moment.
 */
#include "frontend/tray/tray_service.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;

class TrayServiceTest : public testing::SimDaemonTest {
 protected:
  std::shared_ptr<ControlService> service() {
    ControlServiceParts parts;
    // Without startup reconciliation, only the test's own calls act on the daemon.
    parts.reconcileAtStartup = false;
    return std::make_shared<ControlService>(
        backendclient::Config{daemon_->descriptorPath(), options_.credentialFile, {}}, std::move(parts));
  }
  TrayServiceState status(ControlService& s) {
    // The 3 s limit keeps a silent daemon from hanging the test.
    return trayServiceStatus(s, nullptr, common::Context::withTimeout(common::Context::background(), 3s));
  }
};

TEST_F(TrayServiceTest, ActionsAreFollowedToTheirEnd) {
  daemon_->setEngineOutcome(300, true);
  auto s = service();
  auto ctx = common::Context::background();
  ASSERT_TRUE(runTrayServiceAction(*s, ctx, "stop"));
  EXPECT_EQ(status(*s), (TrayServiceState{"启动服务", "start", true}));
  auto start = std::chrono::steady_clock::now();
  auto started = runTrayServiceAction(*s, ctx, "start");
  ASSERT_TRUE(started) << started.error().text();
  // The simulated start takes 300 ms; 250 ms leaves some slack while still catching an early
  // return.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "returned before the operation ended";
  EXPECT_EQ(status(*s), (TrayServiceState{"停止服务", "stop", true}));

  ASSERT_TRUE(runTrayServiceAction(*s, ctx, "stop"));
  daemon_->setEngineOutcome(50, false, "proxy", "set proxy: denied");
  auto failed = runTrayServiceAction(*s, ctx, "start");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "set proxy: denied");

  auto bad = runTrayServiceAction(*s, ctx, "reload");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "托盘服务动作无效");
}

TEST_F(TrayServiceTest, DisabledWhileALifecycleActionRunsOrTheDaemonDiffers) {
  auto s = service();
  ASSERT_TRUE(runTrayServiceAction(*s, common::Context::background(), "stop"));
  {
    // The admission lives in this inner block, so the gate is free again before the next status is
    // read.
    auto held = s->lifecycleGate().beginLifecycleAction();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(status(*s).enabled);
  }
  EXPECT_TRUE(status(*s).enabled);
  daemon_->setVersions("15.0.1", "v1");
  EXPECT_FALSE(status(*s).enabled);
}

}  // namespace
}  // namespace nbr::frontend
