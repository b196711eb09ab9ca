// withControl and the JSON request functions against the simulated daemon.

#include <gtest/gtest.h>

#include "backendclient/api_error.h"
#include "backendclient/request.h"
#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using namespace std::chrono_literals;
using nbr::testing::SimDaemonTest;
using Pair = std::pair<std::string, std::string>;

// Checks the layer beneath the public operations: withControl picks candidate transports by policy
// and hands each one's HTTP client, base URL and token to a callback, which sends one JSON
// request. The central question is which failures end the call and which move it on to the next
// candidate. An answer from the daemon, even an error, is final, while an unusable answer or a
// dead listener leads to TCP under "auto". Faults are mostly placed on the unix socket alone, so a
// request counted over TCP reveals a second attempt. errorView reduces an error to the code and
// message pair that the tests compare.
class RequestLayerTest : public SimDaemonTest {
 protected:
  // GET /v1/status through withControl; the answer lands in `answer`.
  common::Status getStatus(const std::string& policy, common::Json* answer = nullptr,
                           const common::ContextPtr& ctx = common::Context::background(),
                           const transports::Headers* extra = nullptr) {
    // The callback may run once for each candidate, with a different client and base each time.
    // The same context goes to withControl and to the request, so cancelling it ends the request
    // in progress and also the search for another transport.
    return client().withControl(ctx, policy, [&](transports::HttpClient& http, const std::string& base,
                                                 const std::string& token) {
      return requestJSONExpected(ctx, http, "GET", base + "/v1/status", token, std::nullopt, answer, 200, extra);
    });
  }
};

TEST_F(RequestLayerTest, AnswerIsDecodedWithItsExactRevision) {
  common::Json answer;
  ASSERT_TRUE(getStatus("auto", &answer));
  EXPECT_TRUE(answer.contains("engine"));
  // The revision must stay an unsigned integer, because a double holds whole numbers exactly only
  // up to 2^53 and a rounded revision would no longer match.
  EXPECT_TRUE(answer["configRevision"].is_number_unsigned());
  EXPECT_EQ(requestsOver("tcp"), 0u);
}

TEST_F(RequestLayerTest, DaemonErrorsAreFinalAndBecomeAPIErrors) {
  struct Case {
    const char* name;
    int status;
    std::optional<common::Json> envelope;
    std::optional<std::string> body;
    Pair want;
  };
  // The daemon's own code and message win when it sends them. A 401 with neither gets a fixed pair
  // from the client, and a 409 whose body is not JSON gets an empty code and a message naming the
  // status.
  const Case cases[] = {
      {"409 without JSON", 409, std::nullopt, "conflict!", {"", "控制接口返回状态 409"}},
      {"401 without code", 401, std::nullopt, std::nullopt, {"authentication_failed", "控制凭据被拒绝"}},
      {"401 with its own code", 401,
       common::Json{{"error", {{"code", "token_expired"}, {"message", "令牌过期"}}}}, std::nullopt,
       {"token_expired", "令牌过期"}},
      {"500 with envelope", 500,
       common::Json{{"error",
                     {{"code", "engine_failed"}, {"message", "引擎失败"}, {"field", "x"}, {"line", 3},
                      {"failedComponent", "dns"}, {"detail", "d"}, {"operationId", "op-9"},
                      {"currentConfig", {{"revision", 7}}}}}},
       std::nullopt, {"engine_failed", "引擎失败"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->clearFaults();
    daemon_->clearJournal();
    // TCP stays healthy, so a wrong second attempt would succeed and fail the assertion on done.
    simdaemon::Fault f = fault("/v1/status", "unix");
    f.status = c.status;
    f.errorEnvelope = c.envelope;
    f.body = c.body;
    daemon_->addFault(f);
    auto done = getStatus("auto");
    ASSERT_FALSE(done);
    EXPECT_EQ(errorView(done.error()), c.want);
    const APIError* api = done.error().find<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(requestsOver("tcp"), 0u);  // the daemon answered: TCP is not tried
  }
  // The last case carried every member of the envelope.
  auto done = getStatus("auto");
  // Faults are cleared only at the top of each round, so the last one is still active and the
  // request just made got the same 500 again.
  const APIError* api = done.error().find<APIError>();
  EXPECT_EQ(api->Field, "x");
  EXPECT_EQ(api->Line, 3);
  EXPECT_EQ(api->FailedComponent, "dns");
  EXPECT_EQ(api->OperationID, "op-9");
  ASSERT_TRUE(api->CurrentConfig);
  // The envelope's currentConfig holds nothing but a revision, and it is still decoded.
  EXPECT_EQ(api->CurrentConfig->revision, 7u);
}

TEST_F(RequestLayerTest, ClientSideFailuresTryTheNextTransport) {
  simdaemon::Fault charset = fault("/v1/status", "unix");
  // A charset parameter after the media type is accepted, so no second transport is needed.
  charset.contentType = "application/json; charset=utf-8";
  daemon_->addFault(charset);
  ASSERT_TRUE(getStatus("auto"));
  EXPECT_EQ(requestsOver("tcp"), 0u);

  daemon_->clearFaults();
  daemon_->clearJournal();
  // text/json is not accepted in place of application/json. Since only the unix socket sends it,
  // "auto" recovers over TCP.
  simdaemon::Fault wrongType = fault("/v1/status", "unix");
  wrongType.contentType = "text/json";
  daemon_->addFault(wrongType);
  ASSERT_TRUE(getStatus("auto"));
  EXPECT_EQ(requestsOver("tcp"), 1u);
  // With "ipc" there is no other candidate, so the failure surfaces. The error text keeps the
  // precise cause, while errorView shows the general unreachable message.
  auto ipcOnly = getStatus("ipc");
  ASSERT_FALSE(ipcOnly);
  EXPECT_EQ(ipcOnly.error().text(), "控制接口返回类型无效");
  EXPECT_EQ(errorView(ipcOnly.error()), Pair("control_unreachable", "无法连接后端进程"));

  daemon_->clearFaults();
  daemon_->clearJournal();
  // Covers a transport that cannot be reached at all, in contrast to one that gives an unusable
  // answer.
  daemon_->setListenerDown("unix", true);
  ASSERT_TRUE(getStatus("auto"));
  EXPECT_EQ(requestsOver("tcp"), 1u);
  EXPECT_EQ(errorView(getStatus("ipc").error()), Pair("control_unreachable", "无法连接后端进程"));
}

TEST_F(RequestLayerTest, TimeoutAndCancellationReachTheResultPair) {
  // The hang applies to both transports, so no candidate can answer before the deadline or the
  // cancellation.
  simdaemon::Fault hang = fault("/v1/status", "*");
  hang.hang = true;
  daemon_->addFault(hang);
  auto deadline = common::Context::withTimeout(common::Context::background(), 150ms);
  EXPECT_EQ(errorView(getStatus("auto", nullptr, deadline).error()), Pair("control_timeout", "控制服务响应超时"));

  auto ctx = common::Context::withCancel(common::Context::background());
  // The thread holds its own copy of the context pointer and cancels while getStatus is blocked on
  // the hanging request. It is joined before the checks that follow.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  // Drops the requests of the deadline part, so that the TCP count below concerns the cancelled
  // call alone.
  daemon_->clearJournal();
  auto done = getStatus("auto", nullptr, ctx);
  canceller.join();
  EXPECT_EQ(errorView(done.error()), Pair("canceled", "请求已取消"));
  EXPECT_EQ(requestsOver("tcp"), 0u);  // stopped after the current candidate
}

TEST_F(RequestLayerTest, ExtraHeadersReplaceStandardOnesAndBodiesAreJSON) {
  transports::Headers extra;
  // Written in lower case on purpose: it must replace the standard Accept header and not stand
  // beside it as a second one.
  extra.set("accept", "application/x-ndjson");
  extra.set("Idempotency-Key", "");
  ASSERT_TRUE(getStatus("auto", nullptr, common::Context::background(), &extra));
  auto journal = daemon_->journal();
  ASSERT_EQ(journal.size(), 1u);
  int accepts = 0;
  std::string accept;
  bool idempotency = false;
  for (const auto& [name, value] : journal[0].headers) {
    std::string lower = name;
    // std::tolower is undefined for negative values, hence the step through unsigned char.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "accept") {
      ++accepts;
      accept = value;
    }
    if (lower == "idempotency-key") idempotency = true;
  }
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(accept, "application/x-ndjson");
  // An extra header with an empty value is still sent.
  EXPECT_TRUE(idempotency);

  // A body is sent as JSON with its media type; an unknown route answers 404 with an envelope.
  daemon_->clearJournal();
  auto done = client().withControl(common::Context::background(), "auto",
                                   [&](transports::HttpClient& http, const std::string& base, const std::string& token) {
                                     return requestJSON(common::Context::background(), http, "POST",
                                                        base + "/v1/nowhere", token, common::Json{{"a", 1}}, nullptr);
                                   });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().find<APIError>()->Status, 404);
  journal = daemon_->journal();
  // The 404 is an answer from the daemon, so the POST is not repeated over TCP.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].body, R"({"a":1})");
}

TEST_F(RequestLayerTest, MissingCredentialsBecomeAPIErrorsWithTheViewsCode) {
  backendclient::Client missing({dir_ / "nowhere/control.json", dir_ / "nowhere/control.token", {}});
  // The callback can be null because the call fails on the absent files before there is any
  // candidate to run it with.
  auto done = missing.withControl(common::Context::background(), "auto", nullptr);
  EXPECT_EQ(errorView(done.error()), Pair("service_not_installed", "尚未发现控制服务"));

  // A descriptor without TCP under policy "tcp": no candidate at all.
  common::Json ipcOnly = {{"schemaVersion", 1},
                          {"apiVersion", "1.0"},
                          {"ipc", {{"kind", "unix"}, {"address", options_.ipcPath}}},
                          {"credentialFile", options_.credentialFile}};
  std::string descriptor = dir_.write("ipc-only.json", ipcOnly.dump());
  // The credential file is the real one, so the missing TCP entry is the only thing that can fail
  // here.
  backendclient::Client socketOnly({descriptor, options_.credentialFile, {}});
  done = socketOnly.withControl(common::Context::background(), "tcp", nullptr);
  EXPECT_EQ(errorView(done.error()), Pair("transport_unavailable", "所选控制通道不可用"));
  EXPECT_EQ(socketOnly.GetStatus(common::Context::background(), "tcp").ErrorCode, "transport_unavailable");
  // The same client gets through under "auto", which shows that the descriptor is usable and that
  // only the policy ruled out its socket.
  EXPECT_EQ(socketOnly.GetStatus(common::Context::background(), "auto").Connection, "online");
}

}  // namespace
}  // namespace nbr::backendclient
