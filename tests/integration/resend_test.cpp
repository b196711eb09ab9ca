// A request that may already have been carried out is not sent again. A pooled connection that
// the daemon closed while idle fails the next request before any answer, and the client then
// tries once more on a fresh connection; but the same failure also follows a request the daemon
// did read and carry out, so only requests that are safe to repeat go out a second time.

#include <gtest/gtest.h>

#include <algorithm>

#include "backendclient/request.h"
#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using nbr::testing::SimDaemonTest;

class ResendTest : public SimDaemonTest {};

TEST_F(ResendTest, OnlyRepeatableRequestsAreSentAgainAfterALostAnswer) {
  struct Case {
    const char* method;
    const char* path;
    const char* idempotencyKey;  // none when null
    const char* body;            // none when null
    size_t wantSent;
  };
  const Case cases[] = {
      {"PATCH", "/v1/config", nullptr, R"({"revision":1,"settings":{}})", 1},
      {"POST", "/v1/engine/start", nullptr, nullptr, 1},
      {"POST", "/v1/engine/stop", "lifecycle-stop-1", nullptr, 2},
      {"GET", "/v1/status", nullptr, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    daemon_->clearFaults();
    auto drop = fault(c.path, "unix");
    drop.dropAnswer = true;
    drop.times = 1;
    const auto ctx = common::Context::background();
    bool answered = false;
    auto done = client().withControl(
        ctx, "ipc",
        [&](transports::HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
          // A first request leaves its connection in the pool; the next one goes out on it.
          transports::Request warmUp;
          warmUp.url = base + "/v1/health";
          setRequestHeaders(warmUp, token);
          TRY(TRY(http.send(ctx, std::move(warmUp)))->readUpTo(4096));
          EXPECT_EQ(http.idleConnections(), 1u);
          daemon_->clearJournal();
          daemon_->addFault(drop);

          transports::Request request;
          request.method = c.method;
          request.url = base + c.path;
          setRequestHeaders(request, token);
          if (c.idempotencyKey) request.headers.set("Idempotency-Key", c.idempotencyKey);
          if (c.body) {
            request.body = c.body;
            request.headers.set("Content-Type", "application/json");
          }
          auto response = TRY(http.send(ctx, std::move(request)));
          answered = response->status() != 0;
          return common::Status{};
        });
    auto journal = daemon_->journal();
    size_t sent = static_cast<size_t>(std::count_if(
        journal.begin(), journal.end(), [&](const auto& e) { return e.method == c.method && e.target == c.path; }));
    EXPECT_EQ(sent, c.wantSent);
    // Sent again means answered the second time; sent once means the caller learns of the failure.
    EXPECT_EQ(done.has_value(), c.wantSent == 2) << (done ? "" : done.error().text());
    EXPECT_EQ(answered, c.wantSent == 2);
  }
}

}  // namespace
}  // namespace nbr::backendclient
