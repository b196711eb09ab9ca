// The page's idempotency key goes into a request header as it is. Beast writes CR and LF there
// unchanged (a key could add header lines or a whole second request) and throws past 65,533
// bytes, so a key with control characters or over 256 bytes is refused before anything is sent.

#include <gtest/gtest.h>

#include <string>

#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using nbr::testing::SimDaemonTest;

class IdempotencyKeyTest : public SimDaemonTest {};

TEST_F(IdempotencyKeyTest, KeysWithControlCharactersOrTooLongAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {"CR LF", "engine-1\r\nX-Injected: 1", false},
      {"LF only", "engine-1\nGET / HTTP/1.1", false},
      {"NUL", std::string("engine-\0x", 9), false},
      {"DEL", "engine-\x7f", false},
      {"tab", "engine-\t1", false},
      {"257 bytes", "engine-" + std::string(250, 'k'), false},
      {"70,000 bytes", std::string(70000, 'k'), false},
      {"256 bytes", "engine-" + std::string(249, 'k'), true},
      {"ordinary", "engine-start-5f0c2a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->clearJournal();
    daemon_->setEngineOutcome(0, true);
    OperationResult result = client().SubmitEngineAction(common::Context::background(), "auto", "start", c.key);
    auto journal = daemon_->journal();
    if (c.ok) {
      EXPECT_TRUE(result.ok) << result.errorCode << " " << result.message;
      ASSERT_EQ(journal.size(), 1u);
      bool sent = false;
      for (const auto& [name, value] : journal[0].headers) sent = sent || (name == "Idempotency-Key" && value == c.key);
      EXPECT_TRUE(sent);
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.errorCode, kIdempotencyKeyInvalid);
      EXPECT_EQ(result.message, kIdempotencyKeyInvalidMessage);
      EXPECT_TRUE(journal.empty()) << journal.size() << " requests reached the daemon";
    }
  }
}

TEST_F(IdempotencyKeyTest, TheTransportRefusesHeaderValuesThatWouldBreakTheRequest) {
  auto t = transports::IPC("unix", options_.ipcPath, std::chrono::seconds(2));
  ASSERT_TRUE(t);
  const std::string values[] = {"a\r\nb", std::string("a\0b", 3), std::string(70000, 'v')};
  for (const std::string& value : values) {
    transports::Request request;
    request.url = t->baseURL + "/v1/health";
    request.headers.set("X-Test", value);
    auto response = t->client->send(common::Context::background(), std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "invalid request header field \"X-Test\"");
  }
  EXPECT_TRUE(daemon_->journal().empty());
}

}  // namespace
}  // namespace nbr::backendclient
