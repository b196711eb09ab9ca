// No proxy password reaches an error text: libcurl repeats the proxy it was given in some of
// its messages, and those texts end up on the update page.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "proxyenv/http_client.h"
#include "proxyenv/redact.h"

namespace nbr::proxyenv {
namespace {

using namespace std::chrono_literals;

// A loopback port with nothing listening on it.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ProxySecretTest, TransferErrorsNeverCarryThePassword) {
  const std::string port = std::to_string(closedPort());
  struct Case {
    std::string proxy;
    std::string secret;
  };
  const Case cases[] = {
      {"http://alice:s3cret-pw@127.0.0.1:" + port, "s3cret-pw"},
      {"socks5h://alice:s3cret-pw@127.0.0.1:" + port, "s3cret-pw"},
      {"http://alice:p%40ss-w0rd@127.0.0.1:" + port, "p@ss-w0rd"},
      // libcurl quotes these proxies back in full.
      {"bogus://alice:s3cret-pw@127.0.0.1:" + port, "s3cret-pw"},
      {"http://alice:s3cret-pw@[::1:" + port, "s3cret-pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    HTTPClient client = NewHTTPClient(std::make_shared<Policy>(), 5000ms);
    auto policy = std::make_shared<Policy>();
    policy->Set(true);
    client.policy = policy;
    client.proxyConfig = ProxyConfig{c.proxy, c.proxy, ""};
    auto got = client.Get(common::Context::background(), "http://updates.example.invalid/manifest.json", 1024);
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  }
}

TEST(ProxySecretTest, RedactsUserInformationOfEveryURL) {
  struct Case {
    const char* text;
    const char* proxy;
    const char* want;
  };
  const Case cases[] = {
      {"Unsupported proxy scheme for 'bogus://u:pw@10.0.0.1:8080'", "",
       "Unsupported proxy scheme for 'bogus://***@10.0.0.1:8080'"},
      {"a http://u:pw@h/x and https://v@h2 b", "", "a http://***@h/x and https://***@h2 b"},
      {"no credentials: http://h:1/p?q=a@b", "", "no credentials: http://h:1/p?q=a@b"},
      {"proxy u:pw@h:1 failed (pw)", "u:pw@h:1", "proxy ***@h:1 failed (***)"},
      {"decoded p@ss seen", "http://u:p%40ss@h:1", "decoded *** seen"},
      {"plain text", "http://u:pw@h:1", "plain text"},
      {"", "http://u:pw@h:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactCredentials(c.text, c.proxy), c.want);
  }
}

}  // namespace
}  // namespace nbr::proxyenv
