/*
 * Checks when a newly started control daemon counts as ready: its connection descriptor must be a
 * regular file, must differ from the snapshot taken before the start, and the daemon behind it
 * must report the expected version. Capture takes that snapshot and Wait polls until the
 * conditions hold or the context expires. A timeout error names the condition still unmet,
 * followed by the context error. The fixture gives daemon, client and probe the same temporary
 * paths, so the probe reads what the daemon writes.
 */
#include "serviceinstall/readiness/readiness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backendclient/client.h"
#include "simdaemon/sim_daemon.h"
#include "temp_dir.h"

namespace nbr::readiness {
namespace {

using namespace std::chrono_literals;

// A real simulated daemon and the real control client behind the probe's status function.
class ReadinessProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.runtimeDir = dir_ / "run";
    options_.credentialFile = dir_ / "config/control.token";
    options_.ipcPath = dir_ / "run/control.sock";
    options_.dataDir = dir_ / "data";
    options_.allowedUid = getuid();
    options_.tcp = true;
    options_.startService = true;
    probe_.descriptorPath = dir_ / "run/control.json";
    probe_.interval = 20ms;
    backendclient::Client client({probe_.descriptorPath, options_.credentialFile, 1s});
    // The client is captured by value because the local one ends with SetUp, while the probe calls
    // this later.
    probe_.status = [client](const common::ContextPtr& ctx, const std::string& policy) {
      auto v = client.GetStatus(ctx, policy);
      return StatusView{v.Connection == "online", v.Compatible, v.DaemonVersion, v.Message};
    };
  }

  // Kept out of SetUp so a test can capture the state before any descriptor exists. It returns
  // void because ASSERT_TRUE needs that.
  void start() {
    auto d = simdaemon::SimDaemon::start(options_);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
  }

  common::ContextPtr deadline(std::chrono::milliseconds d) {
    return common::Context::withTimeout(common::Context::background(), d);
  }

  // Declared before daemon_, so the daemon is destroyed while its folder still exists.
  nbr::testing::TempDir dir_;
  simdaemon::Options options_;
  std::unique_ptr<simdaemon::SimDaemon> daemon_;
  Probe probe_;
};

TEST_F(ReadinessProbe, NoDescriptorBeforeThenAFreshDaemonIsReadyAtOnce) {
  auto before = probe_.Capture();
  ASSERT_TRUE(before) << before.error().text();
  // A missing descriptor is a valid snapshot with present unset, not an error.
  EXPECT_FALSE(before->present);
  start();
  auto st = probe_.Wait(deadline(5s), "15.0.9", *before);
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(ReadinessProbe, AnUnchangedDescriptorIsTheOldDaemon) {
  start();
  auto before = probe_.Capture();
  ASSERT_TRUE(before && before->present);
  auto st = probe_.Wait(deadline(300ms), "15.0.9", *before);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "等待本次启动发布新的控制连接描述: context deadline exceeded");
  EXPECT_TRUE(common::isDeadlineExceeded(st.error()));

  // The same file rewritten in place with other content counts as replaced.
  std::string text;
  {
    std::ifstream in(probe_.descriptorPath);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of this statement, so Wait sees the full text. The
  // extra space keeps the JSON valid.
  std::ofstream(probe_.descriptorPath, std::ios::trunc) << text << " ";
  EXPECT_TRUE(probe_.Wait(deadline(5s), "15.0.9", *before));
}

TEST_F(ReadinessProbe, AnotherVersionIsNamedInTheFailure) {
  start();
  daemon_->setVersions("15.0.8", "1.0");
  // Long enough for one answer on a loaded machine: the wait ends at the deadline either way.
  auto st = probe_.Wait(deadline(5s), "15.0.9", Snapshot{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "控制服务版本为 \"15.0.8\"，期望 \"15.0.9\": context deadline exceeded");
}

TEST_F(ReadinessProbe, ADescriptorLinkIsNeverReady) {
  start();
  std::string real = dir_ / "elsewhere.json";
  // The link leads to a valid descriptor of a running daemon, so only the file type can cause the
  // refusal.
  std::filesystem::rename(probe_.descriptorPath, real);
  std::filesystem::create_symlink(real, probe_.descriptorPath);
  auto st = probe_.Wait(deadline(200ms), "15.0.9", Snapshot{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "控制连接描述不是普通文件: context deadline exceeded");
}

TEST_F(ReadinessProbe, RefusesAnIncompleteSetup) {
  Probe empty;
  // No deadline suffix here: setup errors return at once instead of being polled.
  EXPECT_EQ(empty.Wait(deadline(10ms), "1", {}).error().text(), "控制就绪探针未配置");
  EXPECT_EQ(empty.Capture().error().text(), "控制连接描述路径未配置");
  EXPECT_EQ(probe_.Wait(deadline(10ms), "", {}).error().text(), "期望服务版本不能为空");
}

}  // namespace
}  // namespace nbr::readiness
