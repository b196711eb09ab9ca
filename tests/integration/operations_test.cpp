// The daemon operations against the simulated daemon over both transports.

#include <gtest/gtest.h>

#include <thread>

#include "backendclient/api_error.h"
#include "backendclient/request.h"
#include "common/base64.h"
#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using namespace std::chrono_literals;
using nbr::testing::SimDaemonTest;

// Drives the client's public operations end to end and checks each outcome from two sides: the
// result struct the caller gets, and the journal of requests the simulated daemon received. Tests
// steer the daemon through faults and preset outcomes on daemon_, then call client() with a
// transport policy such as "auto", "tcp" or "ipc". The journal and the faults outlive a single
// call, so a test that counts requests either filters them by path or clears the journal first.
// Engine actions finish later than their submission, so tests that need the final state poll for
// it.
class OperationsTest : public SimDaemonTest {
 protected:
  Ctx ctx() const { return common::Context::background(); }

  // Names are compared without regard to case, as HTTP requires, and values keep the order in
  // which they arrived. Comparing the result with a one-element vector therefore proves the value
  // and also that the header was sent exactly once. An absent header gives an empty vector, while
  // a header sent with no value gives one empty string.
  std::vector<std::string> headerValues(const simdaemon::JournalEntry& e, const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : e.headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
    }
    return values;
  }

  // Matches by prefix, so a path followed by an ID or a further segment is found too. Journal
  // order is kept: front is the earliest request and back() the latest. The entries are copies and
  // stay valid after clearJournal().
  std::vector<simdaemon::JournalEntry> requestsTo(const std::string& prefix) const {
    std::vector<simdaemon::JournalEntry> out;
    for (const auto& e : daemon_->journal()) {
      if (e.target.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  // Asks again every 10 ms until finishedAt is set, at most 200 times, so about two seconds of
  // sleeping. A failed result is returned at once. When the limit runs out the unfinished
  // operation is returned with ok still true, so callers must check operation.state and not just
  // ok.
  OperationResult waitForOperation(OperationResult r) const {
    for (int i = 0; i < 200 && r.ok && r.operation.finishedAt.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      r = client().GetEngineOperation(ctx(), "auto", r.operationId);
    }
    return r;
  }
};

TEST_F(OperationsTest, ConfigurationReadWriteAndRevisionConflict) {
  ConfigResult read = client().GetConfig(ctx(), "auto");
  ASSERT_TRUE(read.ok) << read.message;
  EXPECT_EQ(read.message, "配置已加载");
  // Kept because the first save makes this revision outdated, which the conflict check further
  // down relies on.
  const uint64_t base = read.config.revision;

  Settings edited = read.config.settings;
  edited.engine.httpPort = 8080;
  ConfigResult saved = client().UpdateConfig(ctx(), "tcp", base, edited);
  ASSERT_TRUE(saved.ok) << saved.message;
  EXPECT_EQ(saved.message, "配置已保存");
  EXPECT_GT(saved.config.revision, base);
  EXPECT_EQ(saved.config.settings.engine.httpPort, 8080);

  // The base revision was already used up by the save above. The refused write returns the
  // daemon's current configuration, so port 8080 shows that the settings sent here were not
  // applied.
  ConfigResult stale = client().UpdateConfig(ctx(), "auto", base, read.config.settings);
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(stale.conflict);
  EXPECT_EQ(stale.errorCode, "config_revision_conflict");
  EXPECT_EQ(stale.config.revision, saved.config.revision);
  EXPECT_EQ(stale.config.settings.engine.httpPort, 8080);

  // A reset takes no base revision and cannot conflict in this way, yet it still moves the
  // revision forward instead of returning to an earlier one.
  ConfigResult reset = client().ResetConfig(ctx(), "auto");
  ASSERT_TRUE(reset.ok);
  EXPECT_FALSE(reset.message.empty());
  EXPECT_GT(reset.config.revision, saved.config.revision);
}

TEST_F(OperationsTest, EngineActionRunsAsAnOperationWithItsIdempotencyKey) {
  daemon_->setEngineOutcome(50, true);
  OperationResult submitted = client().SubmitEngineAction(ctx(), "auto", "reload", "engine-k1");
  ASSERT_TRUE(submitted.ok) << submitted.message;
  EXPECT_FALSE(submitted.operationId.empty());
  EXPECT_EQ(submitted.operationId, submitted.operation.id);

  OperationResult again = client().SubmitEngineAction(ctx(), "auto", "reload", "engine-k1");
  EXPECT_EQ(again.operationId, submitted.operationId);  // the same key names the same operation

  OperationResult finished = waitForOperation(submitted);
  ASSERT_TRUE(finished.ok);
  EXPECT_EQ(finished.operation.state, "succeeded");
  EXPECT_EQ(finished.operationId, submitted.operationId);

  // Both submissions reached the daemon, so it is the daemon that matches the key and not the
  // client. Polling does not disturb the count because it uses /v1/operations/.
  auto posts = requestsTo("/v1/engine/reload");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(headerValues(posts[0], "Idempotency-Key"), std::vector<std::string>{"engine-k1"});
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_TRUE(posts[0].body.empty());

  // An action name the client does not know is refused before a request is made, which the empty
  // journal for that path confirms.
  OperationResult refused = client().SubmitEngineAction(ctx(), "auto", "restart", "k");
  EXPECT_EQ(refused.errorCode, "engine_action_invalid");
  EXPECT_EQ(refused.message, "服务操作无效");
  EXPECT_TRUE(requestsTo("/v1/engine/restart").empty());
}

TEST_F(OperationsTest, RetryOverTcpCarriesTheSameKeyAndAnEmptyKeyIsStillSent) {
  // The fault spoils only the media type of one answer on the unix socket. The client cannot use
  // that answer and posts again over TCP, and the unchanged key is what lets the daemon recognise
  // the repeat.
  simdaemon::Fault wrongType = fault("/v1/engine/stop", "unix");
  wrongType.contentType = "text/plain";
  wrongType.times = 1;
  daemon_->addFault(wrongType);
  OperationResult r = client().SubmitEngineAction(ctx(), "auto", "stop", "service-switch-1");
  ASSERT_TRUE(r.ok) << r.message;
  auto posts = requestsTo("/v1/engine/stop");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].transport, "unix");
  EXPECT_EQ(posts[1].transport, "tcp");
  for (const auto& p : posts)
    EXPECT_EQ(headerValues(p, "Idempotency-Key"), std::vector<std::string>{"service-switch-1"});

  // Lets the stop finish before a start is submitted, then drops the earlier requests from the
  // journal.
  waitForOperation(r);
  daemon_->clearJournal();
  client().SubmitEngineAction(ctx(), "auto", "start", "");
  posts = requestsTo("/v1/engine/start");
  ASSERT_EQ(posts.size(), 1u);
  // A vector holding one empty string means the header was present without a value; a missing
  // header would give an empty vector.
  EXPECT_EQ(headerValues(posts[0], "Idempotency-Key"), std::vector<std::string>{""});
}

TEST_F(OperationsTest, FailedEngineActionShowsTheDaemonsDetail) {
  struct Case {
    const char* code;
    const char* component;
    std::string want;
  };
  // The expected text is a headline, an optional component line and the detail. For
  // trial_preflight_failed the client puts its own headline in place of the daemon's message 引擎忙;
  // for engine_busy it keeps that message. An empty component drops its line altogether instead of
  // leaving a bare label.
  const Case cases[] = {
      {"trial_preflight_failed", "dns", "检测到关键服务错误\n组件：dns\n错误：nft failed"},
      {"trial_preflight_failed", "", "检测到关键服务错误\n错误：nft failed"},
      {"engine_busy", "proxy", "引擎忙\n组件：proxy\n错误：nft failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Without this the refusal from the previous case would still be in force beside the new one.
    daemon_->clearFaults();
    simdaemon::Fault refusal = fault("/v1/engine/start", "*");
    refusal.status = 409;
    refusal.errorEnvelope = common::Json{{"error",
                                          {{"code", c.code},
                                           {"message", "引擎忙"},
                                           {"failedComponent", c.component},
                                           {"detail", "nft failed"},
                                           {"operationId", "op-77"}}}};
    daemon_->addFault(refusal);
    OperationResult r = client().SubmitEngineAction(ctx(), "auto", "start", "k");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.operationId, "op-77");
    EXPECT_EQ(r.failedComponent, c.component);
  }
}

TEST_F(OperationsTest, FailedOperationAndUnknownOperation) {
  daemon_->setEngineOutcome(20, false, "proxy", "bind: address already in use");
  OperationResult finished = waitForOperation(client().SubmitEngineAction(ctx(), "auto", "reload", "k2"));
  // Here ok says that the operation could be read, not that the engine action worked. The failure
  // shows in operation.state and failedComponent.
  ASSERT_TRUE(finished.ok);
  EXPECT_EQ(finished.operation.state, "failed");
  EXPECT_EQ(finished.operation.failedComponent, "proxy");

  // An ID with a slash travels as one path segment.
  OperationResult unknown = client().GetEngineOperation(ctx(), "auto", "op/unknown");
  EXPECT_FALSE(unknown.ok);
  // The requested ID is handed back even when the lookup fails, so the caller can still tell which
  // operation the result concerns.
  EXPECT_EQ(unknown.operationId, "op/unknown");
  ASSERT_FALSE(requestsTo("/v1/operations/op%2Funknown").empty());
}

TEST_F(OperationsTest, TrialsPrepareFailAndEnd) {
  TrialResult prepared = client().PrepareTrial(ctx(), "auto");
  ASSERT_TRUE(prepared.ok) << prepared.message;
  EXPECT_EQ(prepared.message, prepared.trial.message);

  daemon_->setTrialFailure(true, "dns", "nft: operation not permitted");
  TrialResult failed = client().PrepareTrial(ctx(), "auto");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.errorCode, "trial_preflight_failed");
  EXPECT_EQ(failed.failedComponent, "dns");
  EXPECT_EQ(failed.detail, "nft: operation not permitted");

  // Ending a trial succeeds even though the latest preparation failed, so callers can clean up
  // without tracking that.
  EXPECT_TRUE(client().EndTrial(ctx(), "auto").ok);
}

TEST_F(OperationsTest, CertificateStatusActionsAndExportLimits) {
  EXPECT_TRUE(client().GetCertificateStatus(ctx(), "auto").ok);
  CertificateResult installed = client().CertificateAction(ctx(), "auto", "install");
  ASSERT_TRUE(installed.ok) << installed.message;
  EXPECT_TRUE(installed.status.generated);
  CertificateResult refused = client().CertificateAction(ctx(), "auto", "trust");
  EXPECT_EQ(refused.errorCode, "certificate_action_invalid");
  EXPECT_EQ(refused.message, "证书操作无效");

  struct Case {
    size_t size;
    bool ok;
  };
  // 65536 bytes is the largest export accepted and 65537 the first one refused. Size 0 still
  // produces certificate data, so that case checks only that something came back.
  for (Case c : {Case{0, true}, Case{65536, true}, Case{65537, false}}) {
    SCOPED_TRACE(c.size);
    daemon_->setCertificateExportSize(c.size);
    CertificateExportResult exported = client().ExportRootCertificate(ctx(), "auto");
    EXPECT_EQ(exported.ok, c.ok) << exported.message;
    if (c.ok) {
      EXPECT_EQ(exported.message, "根证书已准备好");
      EXPECT_EQ(exported.mimeType, "application/x-pem-file");
      EXPECT_FALSE(exported.fileName.empty());
      // The name must be a bare file name, with no directory part.
      EXPECT_EQ(exported.fileName.find('/'), std::string::npos);
      EXPECT_FALSE(exported.dataBase64.empty());
      if (c.size) {
        // Padded Base64 turns every started group of three bytes into four characters: 65536 bytes
        // make 21846 groups, so 87384 characters.
        EXPECT_EQ(exported.dataBase64.size(), 4 * ((c.size + 2) / 3));
      }
    } else {
      EXPECT_EQ(exported.errorCode, "control_unreachable");  // a plain error, tried on both transports
    }
  }
}

TEST_F(OperationsTest, DiagnosticsBundleIsAZip) {
  DiagnosticsBundle bundle = client().ExportDiagnostics(ctx(), "auto");
  ASSERT_TRUE(bundle.ok) << bundle.message;
  EXPECT_EQ(bundle.message, "诊断包已生成");
  EXPECT_EQ(bundle.mimeType, "application/zip");
  // Four Base64 characters carry three bytes, so this compares 50 4B 03; the fourth byte of the
  // signature falls into the next group.
  EXPECT_TRUE(bundle.dataBase64.starts_with("UEsD"));  // "PK\x03\x04"
  EXPECT_FALSE(bundle.savedPath.size());
}

TEST_F(OperationsTest, DNSServerTestReportsItemsOrTheFaultyLine) {
  ConfigResult config = client().GetConfig(ctx(), "auto");
  DNSUpstreamSettings settings;
  settings.enabled = true;
  settings.servers = std::vector<std::string>{"https://dns.example/dns-query", "tls://1.1.1.1"};
  settings.mode = "parallel";
  settings.timeoutSeconds = 5;
  DNSUpstreamTestResult tested = client().TestDNSUpstreams(ctx(), "auto", settings);
  ASSERT_TRUE(tested.ok) << tested.message;
  ASSERT_TRUE(tested.results);
  EXPECT_EQ(tested.results->size(), 2u);
  // Reads the latest test request. Although enabled was set above, neither it nor the policy goes
  // into the body.
  auto body = common::Json::parse(requestsTo("/v1/dns/upstreams/test").back().body);
  EXPECT_FALSE(body.contains("enabled"));
  EXPECT_FALSE(body.contains("policy"));

  settings.servers->push_back("not a server at all");
  DNSUpstreamTestResult bad = client().TestDNSUpstreams(ctx(), "auto", settings);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.errorCode.empty());
  EXPECT_EQ(bad.line, 3);
  EXPECT_FALSE(bad.field.empty());
}

TEST_F(OperationsTest, ForcedDisconnectionEscapesTheSessionID) {
  std::string id = daemon_->openConnection("video.example");
  // If the ID had no slash, the escaping check below would pass without proving anything.
  ASSERT_NE(id.find('/'), std::string::npos);
  ConnectionDisconnectResult one = client().DisconnectConnection(ctx(), "auto", daemon_->connectionEpoch(), id);
  ASSERT_TRUE(one.ok) << one.message;
  EXPECT_EQ(one.message, "已发出强制断开请求");
  EXPECT_EQ(one.session.id, id);
  auto posts = requestsTo("/v1/connections/");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().target, "/v1/connections/" + pathEscape(id) + "/disconnect");
  EXPECT_EQ(common::Json::parse(posts.back().body)["epoch"], daemon_->connectionEpoch());

  daemon_->openConnection("a.example");
  daemon_->openConnection("b.example");
  ConnectionDisconnectAllResult all = client().DisconnectAllConnections(ctx(), "auto", daemon_->connectionEpoch());
  ASSERT_TRUE(all.ok) << all.message;
  EXPECT_EQ(all.message, "已发出全部断开请求");
  // A lower bound that covers the two connections opened just above.
  EXPECT_GE(all.accepted, 2);
}

TEST_F(OperationsTest, SupportPageAndCDNBenchmark) {
  daemon_->setSupportPending(std::make_pair(uint64_t{7}, std::string("https://support.example/7")));
  auto page = client().PendingSupportPage(ctx());
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->id, 7u);
  EXPECT_EQ(page->url, "https://support.example/7");
  EXPECT_TRUE(client().CompleteSupportPage(ctx(), 7));

  ConfigResult config = client().GetConfig(ctx(), "auto");
  daemon_->setCdnBenchmarkDuration(50);
  CDNBenchmarkResult bench = client().BenchmarkCDN(ctx(), "auto", config.config.revision, config.config.settings);
  ASSERT_TRUE(bench.ok) << bench.message;
  ASSERT_TRUE(bench.results);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bench.message.rfind("CDN 优选完成：", 0), 0u);
  EXPECT_TRUE(client().GetCDNBenchmarkProgress(ctx(), "auto").ok);
  // The same revision was accepted by the benchmark above, which moved the configuration on; using
  // it a second time is therefore a conflict.
  CDNBenchmarkResult stale =
      client().BenchmarkCDNProvider(ctx(), "auto", config.config.revision, config.config.settings, "fastly");
  EXPECT_TRUE(stale.conflict);
}

TEST_F(OperationsTest, ShutdownStopsTheDaemonAndIsANoOpWithoutOne) {
  ASSERT_TRUE(client().ShutdownDaemon(ctx(), "auto"));
  // The daemon answers before it is gone, so the status is polled for up to about 20 seconds of
  // sleeping.
  for (int i = 0; i < 1000 && status().Connection == "online"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(status().Connection, "online");

  // With no descriptor on disk there is nothing to stop, and that counts as success.
  Client nothing({dir_ / "none/control.json", dir_ / "none/control.token", {}});
  EXPECT_TRUE(nothing.ShutdownDaemon(ctx(), "auto"));
}

// A daemon whose engine is already stopped answers "already_stopped" and exits all the same; any
// other state is refused.
TEST_F(OperationsTest, ShutdownOfAnIdleDaemonAndAnUnknownState) {
  simdaemon::Fault odd = fault("/v1/daemon/shutdown", "unix");
  odd.body = R"({"state":"stopping"})";
  daemon_->addFault(odd);
  // Policy "ipc" keeps the client on the faulty socket, so the odd state cannot be hidden by an
  // answer over TCP.
  auto refused = client().ShutdownDaemon(ctx(), "ipc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "后端进程退出响应状态无效");
  daemon_.reset();

  // Has to be set before startDaemon(). The new daemon also starts without the fault added above.
  options_.startService = false;
  startDaemon();
  // Makes sure the shutdown below really meets an idle engine.
  ASSERT_EQ(status().Engine, "stopped");
  ASSERT_TRUE(client().ShutdownDaemon(ctx(), "auto"));
  for (int i = 0; i < 1000 && status().Connection == "online"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(status().Connection, "online");
}

}  // namespace
}  // namespace nbr::backendclient
