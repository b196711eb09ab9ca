#include "proxyenv/proxy_config.h"

#include <gtest/gtest.h>

namespace nbr::proxyenv {
namespace {

TEST(ProxyConfig, FromEnvironmentPrefersUpperCaseWhenSet) {
  ProxyConfig c = ProxyConfig::fromEnvironment({"http_proxy=http://lower:1", "HTTP_PROXY=http://upper:1",
                                                "HTTPS_PROXY=", "https_proxy=http://lower:2", "no_proxy=a",
                                                "ALL_PROXY=socks5://all:3", "HTTP_PROXY_EXTRA=x"});
  EXPECT_EQ(c.httpProxy, "http://upper:1");
  EXPECT_EQ(c.httpsProxy, "http://lower:2");
  EXPECT_EQ(c.noProxy, "a");
}

TEST(ProxyConfig, DecisionTable) {
  const ProxyConfig config{"http://plain:3128", "socks5://secure:1080",
                           " example.org, .internal ,10.0.0.0/8,192.168.1.5, fd00::/8, *.corp.net, svc.lan:8443,,"};
  struct Case {
    const char* url;
    const char* want;  // "" is direct
  };
  const Case cases[] = {
      {"https://update.nimbarra.net/Quillpost/V15/NBR.ini", "socks5://secure:1080"},
      {"http://update.nimbarra.net/", "http://plain:3128"},
      {"HTTPS://update.nimbarra.net", "socks5://secure:1080"},
      {"https://example.org/", ""},
      {"https://www.EXAMPLE.org:8443/x", ""},
      {"https://user:pw@example.org/", ""},
      {"https://notexample.org/", "socks5://secure:1080"},
      {"https://a.internal/", ""},
      {"https://internal/", "socks5://secure:1080"},
      {"https://10.200.3.4/", ""},
      {"https://11.0.0.1/", "socks5://secure:1080"},
      {"https://192.168.1.5:9000/", ""},
      {"https://192.168.1.6/", "socks5://secure:1080"},
      {"https://[fd12::1]:443/", ""},
      {"https://[fe80::1]/", "socks5://secure:1080"},
      {"https://x.corp.net/", ""},
      {"https://corp.net/", "socks5://secure:1080"},
      {"https://svc.lan:8443/", ""},
      {"https://svc.lan/", "socks5://secure:1080"},
      {"https://localhost:8080/", ""},
      {"https://127.0.0.9/", ""},
      {"https://[::1]/", ""},
      {"ftp://update.nimbarra.net/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyFor(config, c.url), c.want) << c.url;

  EXPECT_EQ(proxyFor({"http://p:1", "http://p:1", "*"}, "https://anything.example/"), "");
  EXPECT_EQ(proxyFor({"http://p:1", "", ""}, "https://anything.example/"), "");
}

}  // namespace
}  // namespace nbr::proxyenv
