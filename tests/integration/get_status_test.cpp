// GetStatus against the simulated daemon over a real Unix socket and loopback TCP.

#include <gtest/gtest.h>

#include <filesystem>

#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using namespace std::chrono_literals;
using nbr::testing::SimDaemonTest;
using GetStatusTest = SimDaemonTest;

TEST_F(GetStatusTest, OnlineOverTheSocketWithEverythingTheDaemonReports) {
  ConnectionView view = status();
  EXPECT_EQ(view.ServiceState, "online");
  EXPECT_EQ(view.Connection, "online");
  EXPECT_EQ(view.Transport, "unix");
  EXPECT_FALSE(view.Fallback);
  EXPECT_TRUE(view.Compatible);
  EXPECT_EQ(view.Message, "控制面已连接");
  EXPECT_EQ(view.DaemonVersion, "15.0.9");
  EXPECT_EQ(view.APIVersion, "1.0");
  EXPECT_EQ(view.Platform, "linux");
  EXPECT_EQ(view.DaemonLaunchMode, "service");
  EXPECT_EQ(view.Engine, "running");
  ASSERT_TRUE(view.Components);
  EXPECT_FALSE(view.Components->empty());
  ASSERT_TRUE(view.Transports);
  EXPECT_TRUE(view.DNSUpstreamAvailable);
  // The socket worked, so TCP must not even have been probed.
  EXPECT_EQ(requestsOver("tcp"), 0u);

  // Every handshake request carried the bearer token and asked for JSON.
  auto journal = daemon_->journal();
  // Asserted rather than expected, because the lines below index the three entries. The order is
  // part of the check: health, then capabilities, then status.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].target, "/v1/health");
  EXPECT_EQ(journal[1].target, "/v1/capabilities");
  EXPECT_EQ(journal[2].target, "/v1/status");
  for (const auto& entry : journal) {
    // The strings start empty, so a header that was not sent compares as "". That is how the
    // Accept-Encoding check passes when the client leaves it out.
    std::string auth, accept, encoding;
    for (const auto& [name, value] : entry.headers) {
      if (name == "Authorization") auth = value;
      if (name == "Accept") accept = value;
      if (name == "Accept-Encoding") encoding = value;
    }
    EXPECT_EQ(auth, "Bearer " + daemon_->token());
    EXPECT_EQ(accept, "application/json");
    EXPECT_EQ(encoding, "");
  }
}

// Fallback marks TCP reached after another transport failed; TCP chosen by the policy does not set
// it.
TEST_F(GetStatusTest, PolicyTcpGoesStraightToTcpWithoutFallbackFlag) {
  ConnectionView view = status("tcp");
  EXPECT_EQ(view.Connection, "online");
  EXPECT_EQ(view.Transport, "tcp");
  EXPECT_FALSE(view.Fallback);
  EXPECT_EQ(requestsOver("unix"), 0u);
}

// The faults hit only the socket, at each of the three handshake steps. Whichever step fails, the
// handshake starts over on TCP, so even a failure at the last one gives three TCP requests and not
// one.
TEST_F(GetStatusTest, FailuresOnTheSocketFallBackToTcp) {
  struct Case {
    const char* name;
    simdaemon::Fault fault;
  };
  simdaemon::Fault unauthorized = fault("/v1/health", "unix");
  unauthorized.status = 401;
  simdaemon::Fault wrongType = fault("/v1/capabilities", "unix");
  wrongType.contentType = "text/json";
  simdaemon::Fault oversized = fault("/v1/status", "unix");
  // Well-formed JSON of 1,100,013 bytes, so it is the size and not the syntax that makes the
  // client turn it down.
  oversized.body = R"({"engine":")" + std::string(1100000, 'x') + R"("})";
  simdaemon::Fault truncated = fault("/v1/status", "unix");
  // The JSON ends inside a string, so the body cannot be parsed.
  truncated.body = R"({"engine":"run)";
  simdaemon::Fault cut = fault("/v1/health", "unix");
  cut.cutBody = true;
  simdaemon::Fault serverError = fault("/v1/status", "unix");
  serverError.status = 500;
  const Case cases[] = {{"401", unauthorized}, {"text/json", wrongType}, {"oversized", oversized},
                        {"truncated", truncated}, {"cut body", cut},      {"500", serverError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->clearFaults();
    // The TCP count below is per case, so requests of earlier cases must not add to it.
    daemon_->clearJournal();
    daemon_->addFault(c.fault);
    ConnectionView view = status();
    EXPECT_EQ(view.Connection, "online");
    EXPECT_EQ(view.Transport, "tcp");
    EXPECT_TRUE(view.Fallback);
    EXPECT_EQ(requestsOver("tcp"), 3u);
  }
}

TEST_F(GetStatusTest, RefusedSocketFallsBackAndPolicyIpcReportsTheFailure) {
  daemon_->setListenerDown("unix", true);
  ConnectionView view = status();
  EXPECT_EQ(view.Transport, "tcp");
  EXPECT_TRUE(view.Fallback);

  // With the policy ipc there is no second transport to turn to, so the same refused socket now
  // becomes the result, and Transport reads "none" because nothing connected.
  view = status("ipc");
  EXPECT_EQ(view.ServiceState, "installed_offline");
  EXPECT_EQ(view.ErrorCode, "control_unreachable");
  EXPECT_EQ(view.Message, "无法连接后端进程");
  EXPECT_EQ(view.Transport, "none");
}

// A refused token on the socket still leads to a try over TCP. Each transport sees a single
// request, because the handshake stops at the first rejection.
TEST_F(GetStatusTest, RejectedTokenEverywhereIsAuthenticationFailed) {
  daemon_->setRejectAllTokens(true);
  ConnectionView view = status();
  EXPECT_EQ(view.ServiceState, "installed_offline");
  EXPECT_EQ(view.ErrorCode, "authentication_failed");
  EXPECT_EQ(requestsOver("unix"), 1u);
  EXPECT_EQ(requestsOver("tcp"), 1u);
}

// Unlike the socket failures above, an incompatible version is an answer from the daemon, so it is
// not retried over TCP. The view still names the transport and both versions, although Connection
// is offline.
TEST_F(GetStatusTest, IncompatibleAPIIsFinalOnTheFirstTransport) {
  daemon_->setVersions("16.0.0", "2.0");
  ConnectionView view = status();
  EXPECT_EQ(view.ServiceState, "repair_required");
  EXPECT_EQ(view.ErrorCode, "api_version_incompatible");
  EXPECT_EQ(view.Message, "控制服务版本不兼容，请修复或升级服务");
  EXPECT_FALSE(view.Compatible);
  EXPECT_EQ(view.Transport, "unix");
  EXPECT_EQ(view.APIVersion, "2.0");
  EXPECT_EQ(view.DaemonVersion, "16.0.0");
  EXPECT_EQ(view.Connection, "offline");
  EXPECT_EQ(requestsOver("unix"), 1u);
  EXPECT_EQ(requestsOver("tcp"), 0u);

  // Within major version 1 the rest does not matter here: 1.7.3 connects just as 1.0 does, while
  // 2.0 was refused.
  daemon_->setVersions("15.0.9", "1.7.3");
  EXPECT_EQ(status().Connection, "online");
}

// The two flags have opposite defaults. A missing or null dnsRedirect counts as available and only
// an explicit false turns it off; connectionMonitor is available only when it is true.
TEST_F(GetStatusTest, FeatureFlagsTellAbsentFromFalse) {
  struct Case {
    std::optional<common::Json> value;  // nullopt: key left out
    bool dnsRedirect, monitor;
  };
  const Case cases[] = {{std::nullopt, true, false}, {common::Json(nullptr), true, false},
                        {common::Json(false), false, false}, {common::Json(true), true, true}};
  for (const Case& c : cases) {
    daemon_->setFeature("dnsRedirect", c.value);
    daemon_->setFeature("connectionMonitor", c.value);
    ConnectionView view = status();
    EXPECT_EQ(view.DNSRedirectAvailable, c.dnsRedirect);
    EXPECT_EQ(view.ConnectionMonitorAvailable, c.monitor);
  }
}

// The fault delays health on both transports by 1500 ms, far past the client's 200 ms. The 1200 ms
// bound lies below that delay, so passing it shows the client gave up by itself and did not wait
// for an answer.
TEST_F(GetStatusTest, SlowDaemonPastTheDeadlineIsControlTimeout) {
  simdaemon::Fault slow = fault("/v1/health", "*");
  slow.delayMs = 1500;
  daemon_->addFault(slow);
  auto started = std::chrono::steady_clock::now();
  ConnectionView view = client(200ms).GetStatus(common::Context::background(), "auto");
  EXPECT_EQ(view.ErrorCode, "control_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);

  // The caller's own deadline counts the same way.
  auto ctx = common::Context::withTimeout(common::Context::background(), 150ms);
  EXPECT_EQ(client().GetStatus(ctx, "ipc").ErrorCode, "control_timeout");
}

// Cancelling reports control_unreachable, not control_timeout. The client's own limit is 10 s, so
// returning within 2 s shows that the cancel at about 100 ms ended the request.
TEST_F(GetStatusTest, CancelledCallerEndsAHangingRequest) {
  simdaemon::Fault hang = fault("/v1/status", "*");
  hang.hang = true;
  daemon_->addFault(hang);
  auto ctx = common::Context::withCancel(common::Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto started = std::chrono::steady_clock::now();
  ConnectionView view = client(10s).GetStatus(ctx, "auto");
  // Must come before the end of the scope: destroying a std::thread that is still joinable
  // terminates the process.
  canceller.join();
  EXPECT_EQ(view.ErrorCode, "control_unreachable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Stopping leaves the descriptor behind, so the service still counts as installed, only
// unreachable. After the restart the token must first prove different, or the last check would say
// nothing about picking up a new one.
TEST_F(GetStatusTest, StaleDescriptorOfAStoppedDaemonAndARestartWithANewToken) {
  std::string oldToken = daemon_->token();
  daemon_->stop();
  ConnectionView view = status();
  EXPECT_EQ(view.ServiceState, "installed_offline");
  EXPECT_EQ(view.ErrorCode, "control_unreachable");

  startDaemon();
  EXPECT_NE(daemon_->token(), oldToken);
  EXPECT_EQ(status().Connection, "online");
}

// The count includes the descriptor the iterator itself opens on the folder. It is there in every
// count, so comparisons are not affected.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(GetStatusTest, NoSocketOutlivesACall) {
  ASSERT_EQ(status().Connection, "online");  // warm up lazily created threads and files
  size_t before = openDescriptors();
  for (const char* policy : {"auto", "ipc", "tcp"}) EXPECT_EQ(status(policy).Connection, "online");
  daemon_->setListenerDown("unix", true);
  EXPECT_EQ(status().Transport, "tcp");
  // The daemon runs in this process too and closes its ends once it sees ours closed; a client
  // socket kept open would keep the daemon's end open as well.
  size_t now = openDescriptors();
  // Waits at most 100 * 10 ms, about one second, and stops as soon as the count is back to where
  // it was.
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(10ms);
    now = openDescriptors();
  }
  EXPECT_LE(now, before);
}

}  // namespace
}  // namespace nbr::backendclient
