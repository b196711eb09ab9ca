/*
 * Decides whether an address lies on the update server, checking it from left to right and
 * refusing at the first mismatch. validateOfficialURL trims the text, runs the checks and turns
 * any refusal into one error. The host is compared without regard to case, the path prefix
 * exactly. The host is fixed when the program is built.
 */
#include "appupdate/official_url.h"

#include <string>

#include "appupdate/text.h"

#ifndef NBR_UPDATE_HOST
#error "NBR_UPDATE_HOST must name the update server"
#endif

namespace nbr::appupdate {
namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The checks, without the message; the URL is parsed by hand so that what is checked is exactly
// what is sent.
bool official(std::string_view url, std::string_view pathPrefix) {
  for (unsigned char c : url) {
    // Spaces, control characters and non-ASCII bytes are refused.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return false;
  }
  if (asciiLower(url.substr(0, colon)) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // A query or fragment, even an empty one, is refused.
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
    std::string_view port = authority.substr(portColon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    // The port has to come off before the host is compared; only digits may stand in it.
    host = authority.substr(0, portColon);
  }
  // Brackets and colons left over here rule out IPv6 literals.
  if (host.empty() || host.find_first_of("[]:%") != std::string_view::npos) return false;
  if (asciiLower(host) != asciiLower(updateHost())) return false;
  return path.starts_with(pathPrefix);
}

}  // namespace

std::string_view updateHost() { return NBR_UPDATE_HOST; }

common::Status validateOfficialURL(std::string_view address, std::string_view pathPrefix) {
  if (official(trimSpace(address), pathPrefix)) return {};
  return common::fail("只允许 " + std::string(updateHost()) + " 的固定 HTTPS 发布路径");
}

}  // namespace nbr::appupdate
