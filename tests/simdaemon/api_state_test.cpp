// The stateful control API: configuration revisions, engine operations, trials, rules, user
// files, certificates, diagnostics and shutdown, checked over raw sockets.

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "raw_stream.h"
#include "sim_daemon_fixture.h"

namespace nbr::simdaemon::test {
namespace {

// Tests here start a daemon through the base fixture and talk to it with call(). Since call()
// opens a new connection per request, whatever one request leaves for the next (revision,
// operations, staged rules, file hashes) is held by the daemon and not by a connection. The order
// of the calls inside a test therefore matters.
class ApiStateTest : public SimDaemonTest {
 protected:
  // A status of 0 means no response came back. `json` is null unless the response was declared as
  // JSON, so a check on it then fails rather than reading stale data.
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    Json json;
  };

  // Sends one request with the daemon's token and waits up to ten seconds. Failures are recorded
  // with EXPECT because the ASSERT macros need a function returning void; the empty Answer then
  // makes the caller's status check fail as well.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {}, const std::string& transport = "unix") {
    auto conn = RawConnection::open(where(transport));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    auto r = conn->exchange(makeRequest(method, target, daemon->token(), body, headers), std::chrono::seconds(10));
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    if (!r) return {};
    Answer a{r->status, r->headers, r->body, Json()};
    // The content type must match exactly, so a parameter such as a charset would leave `json`
    // null. Parsing is told not to throw: a malformed body gives a discarded value, which fails
    // the comparisons that follow.
    if (r->headers["content-type"] == "application/json") a.json = Json::parse(r->body, nullptr, false);
    return a;
  }

  // Fetches the document afresh on each call, so the result is a snapshot that later writes do not
  // alter.
  Json config() { return call("GET", "/v1/config").json["config"]; }
};

// The revision runs 1, 2, 3, 4 through this test: the first PATCH makes 2, the stale and malformed
// writes leave it there, the lean PATCH makes 3 and the reset makes 4. A request added in between
// shifts the numbers after it.
TEST_F(ApiStateTest, DefaultSettingsHoldEveryRecordAndRevisionsGuardWrites) {
  startDaemon();
  Json doc = config();
  ASSERT_EQ(doc["revision"], 1);
  EXPECT_EQ(doc["schemaVersion"], 1);
  // A const view, so the lookups below cannot insert missing keys. The same settings serve as the
  // baseline for the later edits and for the comparison after the reset.
  const Json& s = doc["settings"];
  for (const char* key : {"network", "engine", "rules", "hosts", "dns", "proxy", "certificates", "cdn", "ech", "twitch",
                          "support", "logs"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_EQ(s["dns"]["upstream"]["cache"]["sizeBytes"], 33554432);
  EXPECT_TRUE(s["cdn"]["fastlyGroups"]["d"]["optimalIPv4"].is_null());
  // This is 2 to the power 32, one more than an unsigned 32-bit integer holds, so the value has to
  // stay 64 bits wide on its way through the JSON.
  EXPECT_EQ(s["ech"]["maxReplayBodyBytes"], 4294967296LL);
  // The number must be written with a fraction or exponent: a plain 12 would be parsed as an
  // integer and fail here.
  EXPECT_TRUE(s["cdn"]["akamai"]["measurements"][0]["throughputMbps"].is_number_float());

  Json edited = s;
  edited["network"]["useProxyEnvironment"] = true;
  // An unknown key is dropped without an error, while a missing required key, tested further down,
  // is refused.
  edited["unknownKey"] = 1;
  auto ok = call("PATCH", "/v1/config", Json{{"revision", 1}, {"settings", edited}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["config"]["revision"], 2);
  EXPECT_EQ(ok.json["config"]["settings"]["network"]["useProxyEnvironment"], true);
  EXPECT_FALSE(ok.json["config"]["settings"].contains("unknownKey"));

  // A write based on revision 1 is now stale: refused with the current document.
  auto stale = call("PATCH", "/v1/config", Json{{"revision", 1}, {"settings", s}}.dump());
  ASSERT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json["error"]["code"], "config_revision_conflict");
  EXPECT_FALSE(stale.json["error"]["message"].get<std::string>().empty());
  // The conflict answer carries the whole current document, so a client can redo its edit on
  // revision 2 without another GET.
  EXPECT_EQ(stale.json["error"]["currentConfig"]["revision"], 2);
  EXPECT_EQ(stale.json["error"]["currentConfig"]["settings"]["network"]["useProxyEnvironment"], true);

  // Shape problems name the key and change nothing.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    // The expected path starts at the request body's `settings` key and includes list indexes, as
    // in measurements[0].
    const char* field;
  } cases[] = {
      {"missing key", [](Json& j) { j["engine"].erase("httpPort"); }, "settings.engine.httpPort"},
      {"wrong type", [](Json& j) { j["hosts"]["autoBackup"] = "yes"; }, "settings.hosts.autoBackup"},
      {"float for integer", [](Json& j) { j["engine"]["httpsPort"] = 443.5; }, "settings.engine.httpsPort"},
      {"bad list element", [](Json& j) { j["cdn"]["akamai"]["measurements"][0]["ipv4"] = 1; },
       "settings.cdn.akamai.measurements[0].ipv4"},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy of the baseline, so the one defect under test is the only one
    // that can be reported.
    Json bad = s;
    c.edit(bad);
    // Revision 2 is the current one, which rules out a conflict as the reason for the refusal. It
    // also stays current, because a refused write must not use up a revision; the lean PATCH below
    // depends on that.
    auto r = call("PATCH", "/v1/config", Json{{"revision", 2}, {"settings", bad}}.dump());
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.json["error"]["field"], c.field) << c.what;
  }
  // Optional records may be left out, lists may be null.
  Json lean = s;
  lean["dns"].erase("upstream");
  lean["rules"]["enabled"] = nullptr;
  auto leanAnswer = call("PATCH", "/v1/config", Json{{"revision", 2}, {"settings", lean}}.dump());
  ASSERT_EQ(leanAnswer.status, 200) << leanAnswer.body;
  // The stored revision still had `upstream`, so its absence now shows that a PATCH replaces the
  // settings as a whole instead of merging them into the old ones.
  EXPECT_FALSE(leanAnswer.json["config"]["settings"]["dns"].contains("upstream"));

  auto reset = call("DELETE", "/v1/config");
  ASSERT_EQ(reset.status, 200);
  // A reset restores the default settings but moves the revision forward, from 3 to 4. Going back
  // to 1 would let a write based on the first document pass as current.
  EXPECT_EQ(reset.json["config"]["revision"], 4);
  EXPECT_EQ(reset.json["config"]["settings"], s);
}

TEST_F(ApiStateTest, EngineOperationsRunFinishAndAreDeduplicated) {
  startDaemon();  // the engine runs (--start-service)
  // The checks down to the refused start need this stop to be still running when they are made.
  daemon->setEngineOutcome(150, true);
  // The slash would split the ID into two path segments if sent as it is, so the requests below
  // write it as %2F and the daemon has to decode it after splitting the path.
  daemon->setOperationIdPrefix("engine/op-");  // an ID that must travel escaped
  auto stop = call("POST", "/v1/engine/stop", "", {{"Idempotency-Key", "key-1"}});
  ASSERT_EQ(stop.status, 202) << stop.body;
  Json op = stop.json["operation"];
  EXPECT_EQ(op["action"], "stop");
  EXPECT_EQ(op["state"], "running");
  std::string id = op["id"];
  ASSERT_EQ(id.find("engine/op-"), 0u);
  Json status = getJson("unix", "/v1/status");
  EXPECT_EQ(status["engine"], "stopping");
  EXPECT_EQ(status["currentOperation"], id);

  // The same key over the other transport names the same operation; another key is refused
  // while it runs.
  auto again = call("POST", "/v1/engine/stop", "", {{"Idempotency-Key", "key-1"}}, "tcp");
  // A repeated key gets the same 202 as the first request, so a client that lost the first answer
  // can simply send it again.
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json["operation"]["id"], id);
  auto busy = call("POST", "/v1/engine/start", "", {{"Idempotency-Key", "key-2"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json["error"]["operationId"], id);

  std::string escaped = "/v1/operations/engine%2Fop-000001";
  Json finished;
  // Polls for at least 30 seconds (1500 times 20 ms) before giving up. If the operation never
  // ends, `finished` keeps the state "running" and the check after the loop fails.
  for (int i = 0; i < 1500; ++i) {
    auto r = call("GET", escaped);
    ASSERT_EQ(r.status, 200) << r.body;
    finished = r.json["operation"];
    if (finished["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(finished["state"], "succeeded");
  EXPECT_TRUE(finished.contains("finishedAt"));
  status = getJson("unix", "/v1/status");
  EXPECT_EQ(status["engine"], "stopped");
  EXPECT_TRUE(status["currentOperation"].is_null());

  // A start that fails names its component and detail, in the operation and the status.
  daemon->setEngineOutcome(0, false, "dns", "nft: permission denied");
  daemon->setDnsWarning("系统 DNS 被其他程序修改", "dns-overridden");
  auto start = call("POST", "/v1/engine/start", "", {{"Idempotency-Key", ""}});
  // The start is accepted even though it is going to fail. The failure shows up in the operation,
  // not in the answer to the POST.
  ASSERT_EQ(start.status, 202);
  // The second operation is number 2 although four engine requests were sent: neither the repeated
  // key nor the refused start used up a number.
  auto failed = call("GET", "/v1/operations/engine%2Fop-000002");
  // The operation may have failed before the first GET, so that answer is examined before any
  // sleep.
  for (int i = 0; i < 1500 && failed.json["operation"]["state"] == "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failed = call("GET", "/v1/operations/engine%2Fop-000002");
  }
  EXPECT_EQ(failed.json["operation"]["state"], "failed");
  EXPECT_EQ(failed.json["operation"]["failedComponent"], "dns");
  EXPECT_EQ(failed.json["operation"]["detail"], "nft: permission denied");
  EXPECT_EQ(failed.json["operation"]["errorCode"], "engine_start_failed");
  status = getJson("unix", "/v1/status");
  EXPECT_EQ(status["engine"], "failed");
  EXPECT_EQ(status["failedComponent"], "dns");
  // The position is part of what is tested: the name check makes sure that entry 1 really is the
  // one the state and warning belong to.
  Json dns = status["components"][1];
  EXPECT_EQ(dns["name"], "dns");
  EXPECT_EQ(dns["state"], "failed");
  EXPECT_EQ(dns["warningId"], "dns-overridden");

  EXPECT_EQ(call("POST", "/v1/engine/restart", "", {{"Idempotency-Key", "k"}}).json["error"]["code"],
            "engine_action_invalid");
  EXPECT_EQ(call("GET", "/v1/operations/nope").status, 404);
}

TEST_F(ApiStateTest, TrialsCertificatesRulesAndUserFiles) {
  startDaemon();
  auto trial = call("POST", "/v1/trial/prepare");
  ASSERT_EQ(trial.status, 200);
  // Nothing has written the configuration yet, so the preflight ran against revision 1. The rule
  // activation below relies on the same number.
  EXPECT_EQ(trial.json["trial"]["checkedRevision"], 1);
  daemon->setTrialFailure(true, "dns", "nft missing");
  auto refused = call("POST", "/v1/trial/prepare");
  EXPECT_EQ(refused.json["error"]["code"], "trial_preflight_failed");
  EXPECT_EQ(refused.json["error"]["failedComponent"], "dns");
  EXPECT_EQ(refused.json["error"]["detail"], "nft missing");
  EXPECT_EQ(call("DELETE", "/v1/trial").json["trial"]["state"], "inactive");

  // One byte more than RawConnection reads at a time (65536), so the body has to be put together
  // from more than one read.
  daemon->setCertificateExportSize(65537);
  auto cert = call("GET", "/v1/cert/export");
  EXPECT_EQ(cert.status, 200);
  EXPECT_EQ(cert.body.size(), 65537u);
  EXPECT_EQ(cert.headers["content-disposition"], "attachment; filename=\"Nimbarra_Root_CA.crt\"");
  EXPECT_EQ(call("POST", "/v1/cert/remove").json["status"]["trusted"], "not_trusted");
  EXPECT_EQ(call("POST", "/v1/cert/frobnicate").json["error"]["code"], "certificate_action_invalid");

  // Rules: stage, then activate by hash; a stale revision is refused.
  auto staged = call("POST", "/v1/rules/update");
  ASSERT_EQ(staged.json["update"]["state"], "staged");
  // Activation names the staged rules by this hash, which ties the request to the exact content
  // that was staged.
  std::string sha = staged.json["update"]["sha256"];
  // Revision 7 does not match the current 1. The next request uses the same idempotency key and
  // must succeed, so a refusal may not be remembered as the key's result.
  auto stale =
      call("POST", "/v1/rules/update/activate", Json{{"revision", 7}, {"sha256", sha}, {"idempotencyKey", "a"}}.dump());
  EXPECT_EQ(stale.json["error"]["code"], "config_revision_conflict");
  auto active =
      call("POST", "/v1/rules/update/activate", Json{{"revision", 1}, {"sha256", sha}, {"idempotencyKey", "a"}}.dump());
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(active.json["active"]["sha256"], sha);
  EXPECT_EQ(active.json["operation"]["state"], "succeeded");
  auto rules = call("GET", "/v1/rules");
  EXPECT_EQ(rules.json["version"], active.json["active"]["version"]);
  EXPECT_EQ(rules.json["enabled"], config()["settings"]["rules"]["enabled"]);
  daemon->setRuleUpdate("staged", false);
  EXPECT_EQ(call("POST", "/v1/rules/update").json["compatibility"]["compatible"], false);

  // User files: the write is guarded by the hash of the file as last loaded.
  auto file = call("GET", "/v1/user-files/dns_hosts/content");
  ASSERT_EQ(file.status, 200);
  std::string hash = file.json["file"]["status"]["sha256"];
  // The same body is sent twice. The first write changes the file, so its expected hash no longer
  // matches the second time, and that write is refused.
  Json write{{"sourceName", "hosts"}, {"content", "1.2.3.4 example.org\r\n"}, {"expectedTargetSHA256", hash}};
  auto imported = call("PUT", "/v1/user-files/dns_hosts", write.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json["runtime"]["state"], "applied");
  EXPECT_EQ(imported.json["report"]["previousTargetSHA256"], hash);
  auto conflict = call("PUT", "/v1/user-files/dns_hosts", write.dump());
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json["error"]["code"], "user_file_conflict");
  // The refusal reports the hash the first write produced, which is what a client needs for its
  // next attempt.
  EXPECT_EQ(conflict.json["error"]["currentUserFile"]["sha256"], imported.json["status"]["sha256"]);
  EXPECT_EQ(call("GET", "/v1/user-files/pac/content").status, 404);
}

TEST_F(ApiStateTest, ExportsTestsBenchmarksAndShutdown) {
  startDaemon();
  auto zip = call("POST", "/v1/diagnostics/export");
  ASSERT_EQ(zip.status, 200);
  // These four bytes open a ZIP entry. An archive without entries begins differently, so this also
  // shows that the bundle is not empty.
  EXPECT_EQ(zip.body.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_TRUE(zip.headers["content-disposition"].starts_with("attachment; filename=\"nbr-diagnostics-"));
  std::string zipPath = dir + "/bundle.zip";
  FILE* f = std::fopen(zipPath.c_str(), "wb");
  std::fwrite(zip.body.data(), 1, zip.body.size(), f);
  std::fclose(f);
  // The archive's integrity is checked only where unzip is installed; elsewhere the signature and
  // the file name have to do.
  if (std::system("command -v unzip >/dev/null") == 0) {
    EXPECT_EQ(std::system(("unzip -tq " + zipPath + " >/dev/null").c_str()), 0);
  }

  Json dns{{"servers", {"https://1.1.1.1/dns-query", "tls://dns.google", "h3://dns.alidns.com/dns-query"}},
           {"fallbackServers", {"udp://223.5.5.5:53"}},
           {"bootstrapServers", Json::array()},
           {"mode", "parallel"},
           {"timeoutSeconds", 5}};
  auto tested = call("POST", "/v1/dns/upstreams/test", dns.dump());
  ASSERT_EQ(tested.status, 200);
  // Three servers and one fallback make four results, in the order given with the servers first.
  // Index 2 is thus the h3 server and index 3 the fallback.
  EXPECT_EQ(tested.json["results"].size(), 4u);
  EXPECT_EQ(tested.json["results"][2]["protocol"], "doh3");
  EXPECT_EQ(tested.json["results"][3]["group"], "fallbackServers");
  dns["fallbackServers"] = {"udp://223.5.5.5:53", "not a server"};
  auto bad = call("POST", "/v1/dns/upstreams/test", dns.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"]["field"], "fallbackServers");
  EXPECT_EQ(bad.json["error"]["line"], 2);
  // A port too long for any integer is an invalid line, not a failed request.
  dns["fallbackServers"] = {"udp://223.5.5.5:123456789012345678901234567890"};
  auto huge = call("POST", "/v1/dns/upstreams/test", dns.dump());
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.json["error"]["field"], "fallbackServers");

  // A benchmark answers when it is done; meanwhile its progress is active.
  daemon->setCdnBenchmarkDuration(400);
  // Read before the thread starts and left unchanged until after the join, because the thread's
  // lambda captures it by reference.
  Json settings = config()["settings"];
  // The POST blocks until the benchmark ends, so it needs a thread of its own. The progress
  // requests can run beside it because each call() has its own connection.
  std::thread bench([&] {
    auto r = call("POST", "/v1/cdn/benchmark", Json{{"revision", 1}, {"settings", settings}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["config"]["revision"], 2);
    EXPECT_EQ(r.json["failures"].size(), 1u);
  });
  auto active = [&] { return call("GET", "/v1/cdn/benchmark/progress").json["progress"]["active"] == true; };
  // The benchmark request may not have reached the daemon yet, so an inactive answer is tolerated
  // at first.
  for (int i = 0; i < 1500 && !active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(active());
  bench.join();
  EXPECT_EQ(call("GET", "/v1/cdn/benchmark/progress").json["progress"]["active"], false);
  // The finished benchmark stored its outcome as revision 2, which makes the very request that
  // succeeded before stale now.
  EXPECT_EQ(
      call("POST", "/v1/cdn/benchmark", Json{{"revision", 1}, {"settings", settings}}.dump()).json["error"]["code"],
      "config_revision_conflict");

  EXPECT_EQ(call("GET", "/v1/support/pending").status, 404);
  daemon->setSupportPending(std::pair<uint64_t, std::string>{7, "https://example.org/support"});
  EXPECT_EQ(call("GET", "/v1/support/pending").json["url"], "https://example.org/support");
  EXPECT_EQ(call("POST", "/v1/support/opened", R"({"id":7})").status, 200);

  bool stopRequested = false;
  daemon->onStopRequested([&] { stopRequested = true; });
  auto shutdown = call("POST", "/v1/daemon/shutdown");
  EXPECT_EQ(shutdown.status, 202);
  EXPECT_EQ(shutdown.json["state"], "accepted");
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    // Both listeners must refuse within the same round; the TCP one is tried only once the unix
    // socket is gone.
    refused = !RawConnection::open(where("unix")).has_value() && !RawConnection::open(where("tcp")).has_value();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(stopRequested);
}

// A daemon whose engine is already stopped has nothing to stop but itself; it exits all the same.
TEST_F(ApiStateTest, ShutdownSaysWhetherTheEngineHadToStop) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "engine running" : "engine stopped");
    // Must be set before startDaemon(), since it decides whether the engine is running when the
    // shutdown request comes in.
    options.startService = running;
    startDaemon();
    // Atomic because this thread polls it while the callback may set it from another one.
    std::atomic<bool> stopRequested = false;
    daemon->onStopRequested([&] { stopRequested = true; });
    auto shutdown = call("POST", "/v1/daemon/shutdown");
    EXPECT_EQ(shutdown.status, 202);
    EXPECT_EQ(shutdown.json["state"], running ? "accepted" : "already_stopped");
    for (int i = 0; i < 2000 && !stopRequested; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stopRequested);
    // Destroys the daemon while `stopRequested` still exists, since its callback refers to that
    // local, and makes room for the next round's daemon.
    daemon.reset();
  }
}

}  // namespace
}  // namespace nbr::simdaemon::test
