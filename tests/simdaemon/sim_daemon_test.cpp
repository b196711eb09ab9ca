/*
 * Starts a simulated daemon per test and checks what a client can observe: the files and sockets
 * it leaves on disk, the answers to raw HTTP requests, and its journal of those requests. Tests
 * set options before startDaemon, then change behaviour at run time through the daemon object, by
 * faults, feature values, status patches and listener switches, and read the effect back over the
 * unix or TCP transport. Requests made with get use a fresh connection; tests about keep-alive,
 * hanging or closing hold their own RawConnection. Where Json dumps are compared with literal
 * text, the order of members counts as well as their values.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "sim_daemon_fixture.h"

namespace nbr::simdaemon::test {
namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link at the path would be reported as the link itself and not as its
// target.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Run as root for another user, the daemon writes the token only in that user's home (the system
// suite writes it there, through the user's links).
TEST_F(SimDaemonTest, RootRefusesATokenOutsideTheServedUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The fixture's files lie under /tmp, outside the home of this user.
  options.allowedUid = 65534;
  auto started = SimDaemon::start(options);
  ASSERT_FALSE(started);
  // Which message comes depends on whether the system can resolve a home for that uid, so both are
  // accepted.
  EXPECT_TRUE(started.error().text().starts_with("credential file " + options.credentialFile) ||
              started.error().text() == "cannot resolve the home of uid 65534")
      << started.error().text();
  // The refusal has to come before the folders of the credential file are created.
  EXPECT_FALSE(std::filesystem::exists(dir + "/home"));
}

TEST_F(SimDaemonTest, PublishesTokenAndDescriptorAndRenewsThemOnRestart) {
  startDaemon();
  std::string tokenText = readText(options.credentialFile);
  // 32 random-looking bytes are 256 bits, which take 43 base64 characters of 6 bits without
  // padding; the newline makes 44.
  ASSERT_EQ(tokenText.size(), 44u);
  EXPECT_EQ(tokenText.back(), '\n');
  std::string token = tokenText.substr(0, 43);
  EXPECT_EQ(token, daemon->token());
  auto decoded = common::decodeBase64RawURL(token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 32u);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may be
  // set either.
  EXPECT_EQ(statOf(options.credentialFile).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dir + "/home/.config/Nimbarra").st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(options.runtimeDir).st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(statOf(options.ipcPath).st_mode));
  // Other users may connect to the control socket, where the bearer token decides, while the admin
  // socket below is for its owner alone.
  EXPECT_EQ(statOf(options.ipcPath).st_mode & 0777, 0666u);
  EXPECT_EQ(statOf(options.adminSocket).st_mode & 0777, 0600u);

  std::string descriptorPath = options.runtimeDir + "/control.json";
  EXPECT_EQ(daemon->descriptorPath(), descriptorPath);
  Json want{{"schemaVersion", 1},
            {"apiVersion", "1.0"},
            {"ipc", {{"kind", "unix"}, {"address", options.ipcPath}}},
            {"tcp", {{"kind", "tcp"}, {"address", daemon->tcpAddress()}}},
            {"credentialFile", options.credentialFile}};
  EXPECT_EQ(Json::parse(readText(descriptorPath)).dump(), want.dump());
  EXPECT_TRUE(daemon->tcpAddress().starts_with("127.0.0.1:"));
  // Clients read the port from the descriptor, so it must be the port really bound, not a 0.
  EXPECT_NE(daemon->tcpAddress(), "127.0.0.1:0");

  // Stopped like a crash: both files stay, the socket refuses.
  ino_t firstInode = statOf(descriptorPath).st_ino;
  daemon->stop();
  EXPECT_EQ(readText(options.credentialFile), tokenText);
  EXPECT_EQ(statOf(descriptorPath).st_ino, firstInode);
  // Cleared first, so that an error left by an earlier call cannot pass for this one.
  errno = 0;
  EXPECT_FALSE(RawConnection::open("unix:" + options.ipcPath));
  EXPECT_EQ(errno, ECONNREFUSED);

  // The next start replaces the stale socket and writes a new token and a new descriptor file.
  daemon.reset();
  startDaemon();
  EXPECT_NE(statOf(descriptorPath).st_ino, firstInode);
  EXPECT_NE(readText(options.credentialFile), tokenText);
  auto health = get("unix", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The token string was copied before the restart, so this sends the previous run's token, which
  // must no longer work.
  EXPECT_EQ(get("unix", "/v1/health", token)->status, 401);
}

TEST_F(SimDaemonTest, ControlOnlyModeHasNoTcpAndAStoppedEngine) {
  options.tcp = false;
  options.startService = false;
  options.controlOnly = true;
  startDaemon();
  Json descriptor = Json::parse(readText(daemon->descriptorPath()));
  EXPECT_FALSE(descriptor.contains("tcp"));
  EXPECT_EQ(daemon->tcpAddress(), "");
  Json caps = getJson("unix", "/v1/capabilities");
  EXPECT_EQ(caps["launchMode"], "control-only");
  EXPECT_EQ(caps["transports"].dump(), R"([{"kind":"unix","available":true},{"kind":"tcp","available":false}])");
  Json status = getJson("unix", "/v1/status");
  EXPECT_EQ(status["engine"], "stopped");
  EXPECT_EQ(status["components"][0]["state"], "stopped");

  // controlOnly is still set, so this start asks for control-only mode and TCP together.
  options.tcp = true;
  EXPECT_FALSE(SimDaemon::start(options));
}

TEST_F(SimDaemonTest, RefusesToReplaceSomethingThatIsNotASocket) {
  // The folder is made by hand so that an ordinary file can already sit at the socket's path when
  // the daemon starts.
  std::filesystem::create_directories(options.runtimeDir);
  std::ofstream(options.ipcPath) << "not a socket";
  auto started = SimDaemon::start(options);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("not a socket"), std::string::npos);
  // A refused start must leave the file in place with its content unchanged.
  EXPECT_EQ(readText(options.ipcPath), "not a socket");
}

TEST_F(SimDaemonTest, AnswersTheHandshakeRoutes) {
  startDaemon();
  for (const std::string transport : {"unix", "tcp"}) {
    auto health = get(transport, "/v1/health");
    ASSERT_TRUE(health) << transport;
    EXPECT_EQ(health->status, 200);
    // Indexing the map gives an empty string for a header that is absent, so a missing one fails
    // the comparison instead of throwing.
    EXPECT_EQ(health->headers["content-type"], "application/json");
    EXPECT_EQ(health->body, R"({"apiVersion":"1.0","daemonVersion":"15.0.9"})");

    Json caps = getJson(transport, "/v1/capabilities");
    EXPECT_EQ(
        caps.dump(),
        R"({"platform":"linux","architecture":"amd64","launchMode":"service",)"
        R"("transports":[{"kind":"unix","available":true},{"kind":"tcp","available":true}],)"
        R"("features":{"dnsRedirect":true,"dnsUpstream":true,"h2ExtendedConnect":true,"connectionMonitor":true}})");

    Json status = getJson(transport, "/v1/status");
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    // Compares the names in the order they were sent, so a moved, added or missing member fails
    // here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"daemon", "engine", "generation", "currentOperation", "configRevision",
                                        "reloadRequired", "activeHosts", "activeDNSMode", "dnsCache", "activeProxyMode",
                                        "lastError", "failedComponent", "components", "trial"}));
    EXPECT_EQ(status["engine"], "running");
    EXPECT_TRUE(status["currentOperation"].is_null());
    EXPECT_EQ(status["trial"]["state"], "inactive");
  }

  auto missing = get("unix", "/v1/nothing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["error"]["code"], "not_found");

  auto conn = RawConnection::open(where("unix"));
  // The connection is used again below, so the daemon must consume the two body bytes even though
  // it refuses the method; left unread, they would be taken for the start of the next request.
  auto posted = conn->exchange("POST /v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + daemon->token() +
                               "\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->headers["allow"], "GET");
  EXPECT_EQ(Json::parse(posted->body)["error"]["code"], "method_not_allowed");

  // Keep-alive: the same connection keeps answering.
  for (int i = 0; i < 3; ++i) {
    // The query differs each time but plays no part in choosing the route.
    auto again = conn->exchange(getRequest("/v1/health?probe=" + std::to_string(i), daemon->token()));
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->status, 200);
  }
}

TEST_F(SimDaemonTest, RejectsEveryRequestWithoutTheBearerToken) {
  startDaemon();
  const std::string token = daemon->token();
  struct Case {
    const char* name;
    // The line carries its own "\r\n", so an empty string adds nothing and the header block stays
    // well formed.
    std::string authorization;  // full header line, empty for none
    int want;
  };
  // The near misses matter most: 42 of the 43 characters, or the full token with a "=" added, must
  // fail just like a foreign token.
  const std::vector<Case> cases = {
      {"no header", "", 401},
      {"empty bearer", "Authorization: Bearer \r\n", 401},
      {"other token", "Authorization: Bearer " + std::string(43, 'A') + "\r\n", 401},
      {"token prefix", "Authorization: Bearer " + token.substr(0, 42) + "\r\n", 401},
      {"padded token", "Authorization: Bearer " + token + "=\r\n", 401},
      {"basic scheme", "Authorization: Basic " + token + "\r\n", 401},
      {"right token", "Authorization: Bearer " + token + "\r\n", 200},
  };
  for (const std::string transport : {"unix", "tcp"}) {
    for (const Case& c : cases) {
      for (const char* target : {"/v1/health", "/v1/status", "/v1/unknown"}) {
        auto conn = RawConnection::open(where(transport));
        auto r = conn->exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n" + c.authorization + "\r\n");
        ASSERT_TRUE(r) << c.name;
        // The token is checked before the route. The right token on /v1/unknown gives 404, while a
        // bad token gives 401 there too, so an unauthorized client cannot learn which routes
        // exist.
        int want = c.want == 200 && std::string(target) == "/v1/unknown" ? 404 : c.want;
        EXPECT_EQ(r->status, want) << transport << " " << c.name << " " << target;
        if (want == 401) {
          // No code: the client names a code-less 401 itself.
          Json body = Json::parse(r->body);
          EXPECT_FALSE(body["error"].contains("code")) << r->body;
          EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
        }
      }
    }
  }

  // The switch refuses even the right token, on both transports, and takes effect without a
  // restart.
  daemon->setRejectAllTokens(true);
  EXPECT_EQ(get("unix", "/v1/health")->status, 401);
  EXPECT_EQ(get("tcp", "/v1/health")->status, 401);
  daemon->setRejectAllTokens(false);
  EXPECT_EQ(get("unix", "/v1/health")->status, 200);
}

// Builds a fault for the health route. The callback runs after the route is set, so it could still
// replace it.
Fault fault(std::function<void(Fault&)> set) {
  Fault f;
  f.route = "/v1/health";
  set(f);
  return f;
}

TEST_F(SimDaemonTest, FaultsShapeTheAnswer) {
  startDaemon();
  const std::string healthBody = R"({"apiVersion":"1.0","daemonVersion":"15.0.9"})";
  struct Case {
    const char* name;
    Fault fault;
    std::function<void(const RawResponse&)> check;
  };
  const std::vector<Case> cases = {
      {"forced status with an envelope", fault([](Fault& f) {
         f.status = 503;
         f.errorEnvelope = Json{{"error", {{"code", "engine_busy"}, {"message", "忙"}}}};
       }),
       [](const RawResponse& r) {
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(r.headers.at("content-type"), "application/json");
         EXPECT_EQ(r.body, R"({"error":{"code":"engine_busy","message":"忙"}})");
       }},
      {"forced status without an envelope", fault([](Fault& f) { f.status = 409; }),
       [](const RawResponse& r) {
         EXPECT_EQ(r.status, 409);
         EXPECT_EQ(r.body, "");
       }},
      {"wrong media type", fault([](Fault& f) { f.contentType = "text/json"; }),
       [&](const RawResponse& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.headers.at("content-type"), "text/json");
         EXPECT_EQ(r.body, healthBody);
       }},
      {"truncated JSON", fault([](Fault& f) { f.body = R"({"apiVersion":"1.)"; }),
       [](const RawResponse& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, R"({"apiVersion":"1.)");
       }},
      {"oversized JSON", fault([](Fault& f) { f.padTo = 2 * 1024 * 1024 + 1; }),
       [&](const RawResponse& r) {
         EXPECT_EQ(r.status, 200);
         ASSERT_EQ(r.body.size(), 2u * 1024 * 1024 + 1);
         // Still one valid value, but its end lies past the first 2 MiB.
         EXPECT_EQ(Json::parse(r.body).dump(), healthBody);
         // The first closing brace is the last byte, at index 2097152, so the padding sits inside
         // the object. A reader that stops after 2 MiB sees an unfinished value.
         EXPECT_EQ(r.body.find('}'), r.body.size() - 1);
       }},
      {"cut body", fault([](Fault& f) { f.cutBody = true; }),
       [&](const RawResponse& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(r.closedEarly);
         // The header announces the full 45 bytes, but only 45 / 2 = 22 are sent before the
         // connection closes, which is how a client can tell the cut from a short answer.
         EXPECT_EQ(r.announcedLength, healthBody.size());
         EXPECT_EQ(r.body, healthBody.substr(0, healthBody.size() / 2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first matching fault wins, so one left over from the previous case would hide the new
    // one.
    daemon->clearFaults();
    daemon->addFault(c.fault);
    auto r = get("unix", "/v1/health");
    ASSERT_TRUE(r);
    c.check(*r);
    // Other routes keep answering normally.
    EXPECT_EQ(get("unix", "/v1/status")->status, 200);
  }
}

TEST_F(SimDaemonTest, FaultsMatchRouteTransportAndCount) {
  startDaemon();
  // No route is set, so the fault applies to any route on TCP. The unix request does not use up a
  // count; the status and health requests over TCP take the two, and the third is answered
  // normally.
  Fault f;
  f.transport = "tcp";
  f.status = 500;
  f.times = 2;
  daemon->addFault(f);
  EXPECT_EQ(get("unix", "/v1/health")->status, 200);
  EXPECT_EQ(get("tcp", "/v1/status")->status, 500);
  EXPECT_EQ(get("tcp", "/v1/health")->status, 500);
  EXPECT_EQ(get("tcp", "/v1/health")->status, 200);  // used up

  // The first matching fault applies.
  Fault first;
  first.route = "/v1/capabilities";
  first.status = 502;
  first.times = 1;
  // The copy keeps the route and the count of one, so each fault serves a single request: 502,
  // then 503, then the normal 200.
  Fault second = first;
  second.status = 503;
  daemon->addFault(first);
  daemon->addFault(second);
  EXPECT_EQ(get("unix", "/v1/capabilities")->status, 502);
  EXPECT_EQ(get("unix", "/v1/capabilities")->status, 503);
  EXPECT_EQ(get("unix", "/v1/capabilities")->status, 200);
}

TEST_F(SimDaemonTest, DelayedAndHangingAnswers) {
  startDaemon();
  Fault slow;
  slow.route = "/v1/status";
  slow.delayMs = 300;
  slow.times = 1;
  daemon->addFault(slow);
  auto begin = std::chrono::steady_clock::now();
  auto r = get("unix", "/v1/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Only the lower bound is checked, since a busy machine may add any amount of time to the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

  Fault hang;
  hang.hang = true;
  hang.transport = "unix";
  daemon->addFault(hang);
  auto conn = RawConnection::open(where("unix"));
  // The client gives up after 300 ms but keeps the connection open, so the end of the test can see
  // the daemon close it.
  EXPECT_FALSE(conn->exchange(getRequest("/v1/health", daemon->token()), 300ms));
  // Other transports are unaffected while one request hangs.
  EXPECT_EQ(get("tcp", "/v1/health")->status, 200);
  auto journal = daemon->journal();
  ASSERT_GE(journal.size(), 2u);
  // The hanging request was received before the TCP one, so it is the last but one entry. Status 0
  // marks it as unanswered.
  EXPECT_EQ(journal[journal.size() - 2].status, 0);  // the hanging request got no answer
  // Stopping the daemon ends the hanging connection.
  daemon->stop();
  EXPECT_TRUE(conn->peerClosed(2000ms));
}

TEST_F(SimDaemonTest, VersionsFeaturesAndStatusPatches) {
  startDaemon();
  // The daemon version comes first and the API version second, the reverse of their order in the
  // answer.
  daemon->setVersions("15.0.8", "2.0");
  EXPECT_EQ(get("unix", "/v1/health")->body, R"({"apiVersion":"2.0","daemonVersion":"15.0.8"})");

  // Three different results: false and null are sent as values, while nullopt removes the member
  // altogether.
  daemon->setFeature("dnsRedirect", Json(false));
  daemon->setFeature("h2ExtendedConnect", Json(nullptr));
  daemon->setFeature("connectionMonitor", std::nullopt);
  EXPECT_EQ(getJson("unix", "/v1/capabilities")["features"].dump(),
            R"({"dnsRedirect":false,"dnsUpstream":true,"h2ExtendedConnect":null})");
  daemon->setFeature("connectionMonitor", Json(true));
  EXPECT_TRUE(getJson("unix", "/v1/capabilities")["features"]["connectionMonitor"].get<bool>());

  // Unlike in setFeature, null in a patch removes the member. The generation is the largest
  // uint64_t, 2^64 - 1, which would lose its exact value if it passed through a double.
  daemon->patchStatus(Json{{"trial", nullptr}, {"engine", "failed"}, {"generation", 18446744073709551615ull}});
  Json status = getJson("unix", "/v1/status");
  EXPECT_FALSE(status.contains("trial"));
  EXPECT_EQ(status["engine"], "failed");
  EXPECT_EQ(status["generation"].get<uint64_t>(), 18446744073709551615ull);
  // Each patch replaces the one before it instead of adding to it, so an empty object brings back
  // the normal status.
  daemon->patchStatus(Json::object());
  EXPECT_EQ(getJson("unix", "/v1/status")["engine"], "running");
}

TEST_F(SimDaemonTest, ListenersGoDownAndComeBackAtTheSameAddress) {
  startDaemon();
  const std::string tcpAddress = daemon->tcpAddress();
  auto idle = RawConnection::open(where("unix"));
  // A completed exchange shows that the daemon is already serving this connection before its
  // listener goes down.
  ASSERT_TRUE(idle->exchange(getRequest("/v1/health", daemon->token())));

  daemon->setListenerDown("unix", true);
  errno = 0;
  EXPECT_FALSE(RawConnection::open(where("unix")));
  EXPECT_EQ(errno, ECONNREFUSED);
  // Taking a listener down also closes the connections it had accepted, not just the way in for
  // new ones.
  EXPECT_TRUE(idle->peerClosed(2000ms));
  // Asked over TCP because the unix listener is the one that is down; entry 0 of the list is unix
  // and entry 1 is TCP.
  EXPECT_EQ(getJson("tcp", "/v1/capabilities")["transports"][0]["available"], false);

  daemon->setListenerDown("unix", false);
  EXPECT_EQ(get("unix", "/v1/health")->status, 200);

  daemon->setListenerDown("tcp", true);
  errno = 0;
  EXPECT_FALSE(RawConnection::open("tcp:" + tcpAddress));
  EXPECT_EQ(errno, ECONNREFUSED);
  daemon->setListenerDown("tcp", false);
  // The port must be the same as before, so a client that remembers the address can reconnect
  // without reading the descriptor again.
  EXPECT_EQ(daemon->tcpAddress(), tcpAddress);
  EXPECT_EQ(get("tcp", "/v1/health")->status, 200);
  EXPECT_EQ(getJson("unix", "/v1/capabilities")["transports"][1]["available"], true);
}

TEST_F(SimDaemonTest, JournalRecordsRequestsAsReceived) {
  startDaemon();
  auto conn = RawConnection::open(where("tcp"));
  // The escaped slash, the mixed-case header name and the body are there to show that the journal
  // keeps the request as sent, without decoding or lowering it.
  auto r = conn->exchange("POST /v1/health?x=%2F1 HTTP/1.1\r\nHost: x\r\nX-Test: one\r\nAuthorization: Bearer " +
                          daemon->token() + "\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(r);
  // A request refused for its token is answered and journaled as well.
  ASSERT_TRUE(get("unix", "/v1/health", "wrong"));
  auto journal = daemon->journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].transport, "tcp");
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].target, "/v1/health?x=%2F1");
  EXPECT_EQ(journal[0].body, "abc");
  EXPECT_EQ(journal[0].status, 405);
  EXPECT_NE(std::find(journal[0].headers.begin(), journal[0].headers.end(),
                      std::pair<std::string, std::string>("X-Test", "one")),
            journal[0].headers.end());
  EXPECT_EQ(journal[1].transport, "unix");
  EXPECT_EQ(journal[1].status, 401);
  daemon->clearJournal();
  EXPECT_TRUE(daemon->journal().empty());
}

TEST_F(SimDaemonTest, ServesConcurrentClientsWhileSwitchesChange) {
  startDaemon();
  constexpr int kClients = 4;
  constexpr int kRequests = 50;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    // Clients 0 and 2 use the unix socket, 1 and 3 use TCP. The number is captured by value
    // because the loop variable changes while the threads run.
    clients.emplace_back([&, c] {
      auto conn = RawConnection::open(where(c % 2 == 0 ? "unix" : "tcp"));
      // A client that cannot connect adds nothing to the count, so the total below falls short and
      // the test fails.
      if (!conn) return;
      for (int i = 0; i < kRequests; ++i) {
        auto r = conn->exchange(getRequest("/v1/status", daemon->token()));
        // Which requests meet a fault depends on timing, so both codes count as answered; with 50
        // faults of one use each, at most 50 of the 200 answers can be 503.
        if (r && (r->status == 200 || r->status == 503)) ++answered;
      }
    });
  }
  // Switches flip while the requests run.
  for (int i = 0; i < 50; ++i) {
    Fault f;
    f.status = 503;
    f.times = 1;
    daemon->addFault(f);
    daemon->setFeature("dnsRedirect", Json(i % 2 == 0));
    daemon->patchStatus(Json{{"generation", i}});
    (void)daemon->journal();
  }
  // The threads refer to locals of this test, and the totals are final only once they have all
  // ended.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  // 4 clients with 50 requests each must leave exactly 200 entries, so none is lost or recorded
  // twice while the switches flip.
  EXPECT_EQ(daemon->journal().size(), static_cast<size_t>(kClients * kRequests));
}

}  // namespace
}  // namespace nbr::simdaemon::test
