/*
 * Validates lists of DNS servers and makes up a result for each, without sending a query.
 * testDnsUpstreams() walks three groups in a fixed order and hands each entry to parseServer(),
 * which checks scheme, host and port and names the protocol. The first bad entry ends the request
 * with a 400 that tells its group and line.
 */
#include "dns_upstream_test.h"

#include <arpa/inet.h>

#include <string>

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

namespace {

struct Parsed {
  std::string protocol;
  std::string endpoint;
};

bool isIp(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isHostName(const std::string& host) {
  // A dot is required inside the name, so "localhost" is refused.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' ||
      host.find('.') == std::string::npos)
    return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

// "1.1.1.1", "udp://1.1.1.1:53", "tcp://...", "tls://dns.google", "https://host/dns-query",
// "h3://host/dns-query", "quic://host".
std::optional<Parsed> parseServer(const std::string& line) {
  std::string scheme = "udp";
  std::string rest = line;
  if (size_t sep = line.find("://"); sep != std::string::npos) {
    scheme = line.substr(0, sep);
    rest = line.substr(sep + 3);
  }
  static const char* schemes[] = {"udp", "tcp", "tls", "https", "h3", "quic"};
  if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) return std::nullopt;
  std::string host = rest.substr(0, rest.find('/'));
  bool hasPath = scheme == "https" || scheme == "h3";
  if (!hasPath && rest.find('/') != std::string::npos) return std::nullopt;
  // Brackets are stripped because inet_pton does not accept them: "[::1]:53" leaves "::1".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && (port[0] != ':' || port.size() < 2)) return std::nullopt;
  } else if (size_t colon = host.find(':');
             colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon means host and port. A bare IPv6 address has more, so it skips this branch
    // and is checked whole. The length and digit checks come first so that stoul cannot throw;
    // 65536 is refused.
    std::string port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
      return std::nullopt;
  }
  if (!isIp(host) && (scheme == "udp" || scheme == "tcp" || !isHostName(host))) return std::nullopt;
  const char* protocol = scheme == "https"  ? "doh"
                         : scheme == "h3"   ? "doh3"
                         : scheme == "tls"  ? "dot"
                         : scheme == "quic" ? "doq"
                                            : nullptr;
  return Parsed{protocol ? protocol : scheme, line};
}

}  // namespace

Reply testDnsUpstreams(const Json& body, uint64_t requestNumber) {
  if (!body.is_object()) return errorReply(400, "invalid_request", "请求体无效");
  Json results = Json::array();
  size_t total = 0;
  for (const char* group : {"servers", "fallbackServers", "bootstrapServers"}) {
    auto it = body.find(group);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_array()) return errorReply(400, "dns_upstream_invalid", "DNS 服务器列表无效", Json{{"field", group}});
    // Line numbers start at 1 in each group, while total runs on across groups.
    int line = 0;
    for (const Json& entry : *it) {
      ++line;
      // An entry that is not a string becomes empty text, which parseServer refuses.
      std::string text = entry.is_string() ? entry.get<std::string>() : "";
      auto parsed = parseServer(text);
      if (!parsed)
        return errorReply(400, "dns_upstream_invalid", "第 " + std::to_string(line) + " 行 DNS 服务器地址无效",
                          Json{{"field", group}, {"line", line}});
      ++total;
      Json item{{"group", group}, {"line", line}, {"endpoint", parsed->endpoint}, {"protocol", parsed->protocol}};
      // The text decides the outcome: any address containing "unreachable" reports a timeout.
      bool ok = text.find("unreachable") == std::string::npos;
      item["ok"] = ok;
      // Repeatable figures from 8 to 97: the first server gets 8 + 13 = 21, the seventh 8 + 91 %
      // 90 = 9.
      item["elapsedMilliseconds"] = static_cast<int64_t>(8 + (total * 13) % 90);
      if (ok) {
        item["rcode"] = "NOERROR";
      } else {
        item["errorCode"] = "dns_timeout";
        item["message"] = "查询超时";
      }
      results.push_back(std::move(item));
    }
  }
  if (total == 0) return errorReply(400, "dns_upstream_invalid", "至少需要一个 DNS 服务器", Json{{"field", "servers"}});
  return jsonReply(
      200, Json{{"ok", true}, {"requestId", "dns-test-" + std::to_string(requestNumber)}, {"results", results}});
}

}  // namespace nbr::simdaemon
