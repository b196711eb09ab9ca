// The long daemon calls are not cut off by the client's whole-request limit: each answers after
// a delay well past that limit, while an ordinary call given the same delay times out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using namespace std::chrono_literals;
using nbr::testing::SimDaemonTest;

// The client's limit stands in for the 2 s default; the daemon answers well after it.
constexpr Duration kLimit = 200ms;
constexpr int kDelayMs = 600;

struct Outcome {
  bool ok = false;
  std::string errorCode;
  std::string message;
};

template <typename R>
Outcome outcome(const R& r) {
  return {r.ok, r.errorCode, r.message};
}

class TimeLimitsTest : public SimDaemonTest {
 protected:
  Ctx ctx() const { return common::Context::background(); }

  // Runs `call` with every request to `route` delayed; returns its outcome and how long it took.
  std::pair<Outcome, Duration> delayed(const std::string& route, const std::function<Outcome(const Client&)>& call) {
    daemon_->clearFaults();
    simdaemon::Fault slow = fault(route, "*");
    slow.delayMs = kDelayMs;
    daemon_->addFault(slow);
    Client limited = client(kLimit);
    auto start = std::chrono::steady_clock::now();
    Outcome o = call(limited);
    Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    daemon_->clearFaults();
    return {o, took};
  }
};

TEST_F(TimeLimitsTest, LongCallsOutlastTheDefaultLimitAndOrdinaryOnesDoNot) {
  daemon_->setRuleUpdate("staged", true);
  daemon_->setCdnBenchmarkDuration(10);
  // The candidate staged just before, for the activation.
  auto staged = [&] { return client().UpdateRuleCatalog(ctx(), "auto").update.sha256; };
  auto revision = [&] { return client().GetConfig(ctx(), "auto").config.revision; };
  auto settings = [&] { return client().GetConfig(ctx(), "auto").config.settings; };
  DNSUpstreamSettings dns;
  dns.servers = std::vector<std::string>{"tls://1.1.1.1"};
  dns.mode = "parallel";
  dns.timeoutSeconds = 5;

  struct Row {
    const char* route;
    std::function<Outcome(const Client&)> call;
  };
  const Row lifted[] = {
      {"/v1/config", [&](const Client& c) { return outcome(c.ResetConfig(ctx(), "auto")); }},
      {"/v1/cdn/benchmark",
       [&](const Client& c) { return outcome(c.BenchmarkCDN(ctx(), "auto", revision(), settings())); }},
      {"/v1/cdn/benchmark",
       [&](const Client& c) {
         return outcome(c.BenchmarkCDNProvider(ctx(), "auto", revision(), settings(), "akamai"));
       }},
      {"/v1/cert/install", [&](const Client& c) { return outcome(c.CertificateAction(ctx(), "auto", "install")); }},
      {"/v1/cert/reset", [&](const Client& c) { return outcome(c.CertificateAction(ctx(), "auto", "reset")); }},
      {"/v1/trial/prepare", [&](const Client& c) { return outcome(c.PrepareTrial(ctx(), "auto")); }},
      {"/v1/dns/upstreams/test", [&](const Client& c) { return outcome(c.TestDNSUpstreams(ctx(), "auto", dns)); }},
      {"/v1/rules/update", [&](const Client& c) { return outcome(c.UpdateRuleCatalog(ctx(), "auto")); }},
      {"/v1/rules/update/activate",
       [&](const Client& c) { return outcome(c.ActivateRuleCatalog(ctx(), "auto", revision(), staged())); }},
      {"/v1/rules/update/rollback",
       [&](const Client& c) { return outcome(c.RollbackRuleCatalog(ctx(), "auto", revision(), staged())); }},
      {"/v1/engine/reload",
       [&](const Client& c) { return outcome(c.SubmitEngineAction(ctx(), "auto", "reload", "limits-reload")); }},
  };
  for (const Row& row : lifted) {
    SCOPED_TRACE(row.route);
    auto [o, took] = delayed(row.route, row.call);
    // The rollback right after a fresh staging is refused; still the daemon's own answer.
    if (std::string_view(row.route) != "/v1/rules/update/rollback") {
      EXPECT_TRUE(o.ok) << o.errorCode << " " << o.message;
    } else {
      EXPECT_FALSE(o.errorCode == "control_timeout" || o.errorCode == "control_unreachable") << o.errorCode;
    }
    EXPECT_GE(took, std::chrono::milliseconds(kDelayMs));  // the delay did apply
  }

  // The same delay on calls that keep the limit: each transport gives up.
  const Row ordinary[] = {
      {"/v1/config", [&](const Client& c) { return outcome(c.GetConfig(ctx(), "auto")); }},
      {"/v1/cert/status", [&](const Client& c) { return outcome(c.GetCertificateStatus(ctx(), "auto")); }},
      {"/v1/trial", [&](const Client& c) { return outcome(c.EndTrial(ctx(), "auto")); }},
  };
  for (const Row& row : ordinary) {
    SCOPED_TRACE(row.route);
    auto [o, took] = delayed(row.route, row.call);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.errorCode, "control_timeout") << o.message;
  }

  // Last, as it ends the daemon.
  auto [shutdown, took] = delayed("/v1/daemon/shutdown", [&](const Client& c) {
    auto st = c.ShutdownDaemon(ctx(), "auto");
    return Outcome{bool(st), {}, st ? "" : st.error().text()};
  });
  EXPECT_TRUE(shutdown.ok) << shutdown.message;
  EXPECT_GE(took, std::chrono::milliseconds(kDelayMs));
}

}  // namespace
}  // namespace nbr::backendclient
