/*
 * Steers a simulated daemon through its admin socket and checks what its API then answers. A test
 * starts the daemon first, because AdminLineClient tries to connect only once, in its constructor.
 * Requests are JSON objects with an op, and the effects are read back with get() or getJson() over
 * the tcp or unix transport. State set by one op stays until another op changes it, so the order
 * of steps inside a test matters.
 */
#include <future>

#include "admin_line_client.h"
#include "sim_daemon_fixture.h"

namespace nbr::simdaemon::test {
namespace {

TEST_F(SimDaemonTest, AdminSocketDrivesTheSimulation) {
  startDaemon();
  AdminLineClient admin(options.adminSocket);
  ASSERT_TRUE(admin.connected());

  // The fault applies to one route on one transport and is used up after one request: the first
  // GET gets status 500 with the envelope as its body, the second gets 200 again.
  Json added = admin.call(Json{{"op", "addFault"},
                               {"fault",
                                {{"route", "/v1/status"},
                                 {"transport", "tcp"},
                                 {"status", 500},
                                 {"errorEnvelope", {{"error", {{"code", "boom"}}}}},
                                 {"times", 1}}}});
  EXPECT_EQ(added.dump(), R"({"ok":true})");
  auto faulty = get("tcp", "/v1/status");
  EXPECT_EQ(faulty->status, 500);
  EXPECT_EQ(faulty->body, R"({"error":{"code":"boom"}})");
  EXPECT_EQ(get("tcp", "/v1/status")->status, 200);

  EXPECT_TRUE(admin.call(Json{{"op", "setVersions"}, {"daemonVersion", "16.0.0"}, {"apiVersion", "1.7.3"}})["ok"]);
  EXPECT_TRUE(admin.call(Json{{"op", "setFeature"}, {"name", "dnsUpstream"}, {"value", false}})["ok"]);
  EXPECT_TRUE(admin.call(Json{{"op", "setFeature"}, {"name", "dnsRedirect"}})["ok"]);  // no value: left out
  EXPECT_TRUE(admin.call(Json{{"op", "patchStatus"}, {"patch", {{"reloadRequired", true}}}})["ok"]);
  EXPECT_EQ(get("unix", "/v1/health")->body, R"({"apiVersion":"1.7.3","daemonVersion":"16.0.0"})");
  // A feature that is left out differs from one that is false: dnsRedirect is missing from the
  // list, while dnsUpstream is still there with false.
  EXPECT_EQ(getJson("unix", "/v1/capabilities")["features"].dump(),
            R"({"dnsUpstream":false,"h2ExtendedConnect":true,"connectionMonitor":true})");
  EXPECT_TRUE(getJson("unix", "/v1/status")["reloadRequired"].get<bool>());

  // Makes the daemon refuse even the valid token that get() sends. It is switched back right after
  // the check, as later requests need to succeed.
  EXPECT_TRUE(admin.call(Json{{"op", "setRejectAllTokens"}, {"reject", true}})["ok"]);
  EXPECT_EQ(get("unix", "/v1/health")->status, 401);
  EXPECT_TRUE(admin.call(Json{{"op", "setRejectAllTokens"}, {"reject", false}})["ok"]);

  EXPECT_TRUE(admin.call(Json{{"op", "setListenerDown"}, {"transport", "tcp"}, {"down", true}})["ok"]);
  // With the listener down, even opening a connection must fail, not just a request. The admin
  // socket still answers, which is how the listener is brought up again.
  EXPECT_FALSE(RawConnection::open(where("tcp")));
  EXPECT_TRUE(admin.call(Json{{"op", "setListenerDown"}, {"transport", "tcp"}, {"down", false}})["ok"]);
  EXPECT_EQ(get("tcp", "/v1/health")->status, 200);

  Json journal = admin.call(Json{{"op", "journal"}});
  ASSERT_TRUE(journal["ok"]);
  // The oldest request comes first. Here it is the GET that met the fault, so the journal holds
  // the status that was really sent, 500, and not the one the route would have given.
  const Json& first = journal["journal"][0];
  EXPECT_EQ(first["transport"], "tcp");
  EXPECT_EQ(first["method"], "GET");
  EXPECT_EQ(first["target"], "/v1/status");
  EXPECT_EQ(first["status"], 500);
  EXPECT_EQ(first["body"], "");
  // Headers are kept as pairs of name and value. The search looks for one such pair in the dumped
  // text, so the other headers and their order do not matter.
  EXPECT_NE(first["headers"].dump().find(R"(["Authorization","Bearer )" + daemon->token() + "\"]"), std::string::npos);
  EXPECT_TRUE(admin.call(Json{{"op", "clearJournal"}})["ok"]);
  // Still empty although admin requests were sent after the clearing, so the journal does not list
  // the admin ops themselves.
  EXPECT_TRUE(admin.call(Json{{"op", "journal"}})["journal"].empty());

  Json info = admin.call(Json{{"op", "info"}});
  EXPECT_EQ(info["tcpAddress"], daemon->tcpAddress());
  EXPECT_EQ(info["descriptor"], daemon->descriptorPath());
}

TEST_F(SimDaemonTest, AdminSocketRefusesBadRequests) {
  startDaemon();
  AdminLineClient admin(options.adminSocket);
  // wantInError is a piece of the expected error text, enough to show that the refusal names the
  // right cause.
  struct Case {
    const char* line;
    const char* wantInError;
  };
  // Unknown keys are refused by name: if "statuss" were passed over, the fault would be accepted
  // without the status it was meant to set. Values are checked for type and range as well, so
  // "500" as a string fails and so does 42, which is below 100.
  const std::vector<Case> cases = {
      {"not json", "not JSON"},
      {"[1,2]", "object"},
      {R"({"op":"fly"})", "unknown op \"fly\""},
      {R"({"op":"addFault"})", "needs \"fault\""},
      {R"({"op":"addFault","fault":{"statuss":500}})", "unknown fault key \"statuss\""},
      {R"({"op":"addFault","fault":{"status":"500"}})", "status"},
      {R"({"op":"addFault","fault":{"status":42}})", "100..999"},
      {R"({"op":"addFault","fault":{"transport":"udp"}})", "transport"},
      {R"({"op":"addFault","fault":{"delayMs":-1}})", "delayMs"},
      {R"({"op":"setFeature","name":"dnsRedirect","value":"yes"})", "true, false or null"},
      {R"({"op":"setVersions","apiVersion":"2.0"})", "daemonVersion"},
      {R"({"op":"setListenerDown","transport":"ipc"})", "transport"},
      {R"({"op":"patchStatus","patch":[]})", "patch"},
  };
  for (const Case& c : cases) {
    // Uses send() and not call(), because some of these lines are not JSON and have to go out as
    // written. One connection carries them all, so a refusal must leave it open.
    auto answer = admin.send(c.line);
    ASSERT_TRUE(answer) << c.line;
    Json j = Json::parse(*answer);
    EXPECT_EQ(j["ok"], false) << c.line;
    EXPECT_NE(j["error"].get<std::string>().find(c.wantInError), std::string::npos) << c.line << " -> " << *answer;
  }
  // Nothing of that reached the daemon's behaviour.
  EXPECT_EQ(get("unix", "/v1/health")->status, 200);
}

TEST_F(SimDaemonTest, AdminStopAsksTheOwnerToStop) {
  startDaemon();
  std::promise<void> asked;
  // The stop op is passed on to this handler. Its promise lets the test wait with a limit, so a
  // request that is not passed on fails the test instead of hanging it.
  daemon->onStopRequested([&] { asked.set_value(); });
  AdminLineClient admin(options.adminSocket);
  EXPECT_EQ(admin.call(Json{{"op", "stop"}}).dump(), R"({"ok":true})");
  EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A handler set later still learns of it.
  bool late = false;
  // The handler has to run before onStopRequested returns, since late is checked right after it
  // without any wait.
  daemon->onStopRequested([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST_F(SimDaemonTest, AdminSocketDrivesTheStatefulSimulation) {
  startDaemon();
  AdminLineClient admin(options.adminSocket);
  ASSERT_TRUE(admin.connected());
  // ok is the expected verdict on the request. Accepted rows also change the daemon, and some of
  // those changes are read back after the loop.
  struct Case {
    Json request;
    bool ok;
  } cases[] = {
      {{{"op", "setEngineOutcome"}, {"durationMs", 0}, {"succeed", false}, {"failedComponent", "dns"}}, true},
      {{{"op", "setEngineOutcome"}, {"durationMs", -1}}, false},
      {{{"op", "setTrialFailure"}, {"fail", true}}, true},
      {{{"op", "setDnsWarning"}, {"warning", "w"}, {"warningId", "id"}}, true},
      {{{"op", "setRuleUpdate"}, {"outcome", "later"}}, false},
      {{{"op", "setUserFileRuntime"}, {"state", "pending_runtime_apply"}, {"message", "m"}}, true},
      {{{"op", "setCertificateExportSize"}, {"bytes", 65536}}, true},
      {{{"op", "setCdnBenchmarkDuration"}, {"durationMs", 10}}, true},
      {{{"op", "setSupportPending"}, {"page", {{"id", 3}, {"url", "https://example.org/"}}}}, true},
      {{{"op", "setLogCapacity"}, {"entries", 0}}, false},
      {{{"op", "setStreamFault"}, {"stream", "logs"}, {"fault", {{"crlf", true}}}}, true},
      {{{"op", "setStreamFault"}, {"stream", "logs"}, {"fault", {{"crlff", true}}}}, false},
      {{{"op", "setStreamFault"}, {"stream", "audit"}, {"fault", Json::object()}}, false},
      {{{"op", "clearStreamFaults"}}, true},
      {{{"op", "setHeartbeatInterval"}, {"ms", 0}}, false},
      {{{"op", "setTraffic"}, {"logsPerSecond", -5}}, false},
      {{{"op", "setUntrackedActive"}, {"count", 4}}, true},
  };
  // The table shows where the limits lie: a duration of 0 is accepted but -1 is not, and a log
  // capacity or heartbeat interval of 0 is refused. The misspelt fault key "crlff" and the stream
  // name "audit" are refused too.
  for (const Case& c : cases) EXPECT_EQ(admin.call(c.request)["ok"], c.ok) << c.request.dump();

  // The switches reach the API.
  EXPECT_EQ(getJson("unix", "/v1/status")["components"][1]["warning"], "w");
  // 65536 is the size set with setCertificateExportSize in the table, and the exported body must
  // have exactly that length.
  EXPECT_EQ(get("unix", "/v1/cert/export")->body.size(), 65536u);
  EXPECT_EQ(getJson("unix", "/v1/support/pending")["id"], 3);
  EXPECT_EQ(getJson("unix", "/v1/connections/snapshot")["untrackedActive"], 4);
  Json appended = admin.call(Json{{"op", "appendSyntheticLogs"}, {"count", 10}});
  // Appending ten entries returns one cursor, that of the last entry. The next single entry gets
  // the following number: if the batch ends at 10, this one has 11, and 11 - 1 matches.
  EXPECT_EQ(appended["cursor"], admin.call(Json{{"op", "appendLog"}, {"message", "x"}})["cursor"].get<uint64_t>() - 1);
  std::string id = admin.call(Json{{"op", "openConnection"}, {"hostname", "h.example"}})["id"];
  // The id returned by the admin op has to be the very one the API shows, and the same id then
  // closes the connection.
  EXPECT_EQ(getJson("unix", "/v1/connections/snapshot")["active"][0]["id"], id);
  EXPECT_EQ(admin.call(Json{{"op", "closeConnection"}, {"id", id}})["closed"], true);
  // Read before the change, because the test can only expect a different epoch, not a particular
  // one.
  std::string epoch = getJson("unix", "/v1/connections/snapshot")["epoch"];
  EXPECT_NE(admin.call(Json{{"op", "changeConnectionEpoch"}})["epoch"], epoch);
  // The revision is still 1, so none of the ops sent above may count as a change of the config.
  EXPECT_EQ(admin.call(Json{{"op", "config"}})["config"]["revision"], 1);
}

}  // namespace
}  // namespace nbr::simdaemon::test
