#include "proxyenv/redact.h"

#include <vector>

namespace nbr::proxyenv {
namespace {

constexpr std::string_view kHidden = "***";

void replaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size()))
    text.replace(at, secret.size(), kHidden);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The user information of a proxy setting: what stands before the last "@" of its authority.
std::string_view userInfo(std::string_view proxy) {
  if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) proxy.remove_prefix(scheme + 3);
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  auto at = proxy.rfind('@');
  return at == std::string_view::npos ? std::string_view() : proxy.substr(0, at);
}

bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
         c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string redactCredentials(std::string_view text, std::string_view proxy) {
  std::string out(text);
  // The proxy's own secrets first, wherever libcurl put them.
  std::string_view info = userInfo(proxy);
  std::vector<std::string> secrets;
  if (!info.empty()) {
    secrets.emplace_back(info);
    secrets.push_back(percentDecoded(info));
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      secrets.emplace_back(info.substr(colon + 1));
      secrets.push_back(percentDecoded(info.substr(colon + 1)));
    }
  }
  for (const std::string& secret : secrets) replaceAll(out, secret);

  // Then the user information of any URL in the text.
  for (size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
    size_t begin = scheme + 3;
    size_t end = begin;
    while (end < out.size() && !endsAuthority(out[end])) ++end;
    size_t at = out.rfind('@', end == begin ? begin : end - 1);
    if (at == std::string::npos || at < begin || at >= end) continue;
    out.replace(begin, at - begin, kHidden);
  }
  return out;
}

}  // namespace nbr::proxyenv
