#include "proxyenv/proxy_config.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/text.h"

namespace nbr::proxyenv {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) { return common::trimSpace(s); }

std::string lookup(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& e : entries) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return {};
}

std::string firstSet(const std::vector<std::string>& entries, std::string_view upperName, std::string_view lowerName) {
  std::string v = lookup(entries, upperName);
  return v.empty() ? lookup(entries, lowerName) : v;
}

struct Address {
  int family = 0;  // AF_INET or AF_INET6 for an IP address
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> parseIP(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool isLoopback(const Address& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

// "host", "host:port", "[v6]" or "[v6]:port" split into a bare host and a port (may be empty).
void splitHostPort(std::string_view text, std::string& host, std::string& port) {
  host.assign(text);
  port.clear();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return;
    host.assign(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') port.assign(text.substr(close + 2));
    return;
  }
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find(':') == colon) {
    host.assign(text.substr(0, colon));
    port.assign(text.substr(colon + 1));
  }
}

// True when the exclusion list leaves the host to the proxy.
bool useProxy(std::string_view noProxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  std::optional<Address> ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = lower(trim(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<Address> net = parseIP(entry.substr(0, slash));
      int bits = -1;
      std::string_view b = std::string_view(entry).substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (!net || ec != std::errc() || end != b.data() + b.size()) continue;
      if (bits < 0 || bits > (net->family == AF_INET ? 32 : 128)) continue;
      if (ip && ip->family == net->family && samePrefix(*ip, *net, bits)) return false;
      continue;
    }
    std::string eHost, ePort;
    if (parseIP(entry)) {
      eHost = entry;
    } else {
      splitHostPort(entry, eHost, ePort);
    }
    if (!ePort.empty() && ePort != port) continue;
    if (std::optional<Address> eIP = parseIP(eHost)) {
      if (ip && ip->family == eIP->family && ip->bytes == eIP->bytes) return false;
      continue;
    }
    if (eHost.starts_with("*.")) eHost.erase(0, 1);
    if (eHost.empty()) continue;
    if (eHost.front() == '.') {
      if (host.ends_with(eHost)) return false;
    } else if (host == eHost || host.ends_with("." + eHost)) {
      return false;
    }
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment(const std::vector<std::string>& entries) {
  return {firstSet(entries, "HTTP_PROXY", "http_proxy"), firstSet(entries, "HTTPS_PROXY", "https_proxy"),
          firstSet(entries, "NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyConfig& config, std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme = lower(url.substr(0, colon));
  const std::string& proxy = scheme == "https"  ? config.httpsProxy
                             : scheme == "http" ? config.httpProxy
                                                : std::string();
  if (proxy.empty()) return {};
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host, port;
  splitHostPort(authority, host, port);
  host = lower(host);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return useProxy(config.noProxy, host, port) ? proxy : std::string();
}

}  // namespace nbr::proxyenv
