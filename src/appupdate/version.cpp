/*
 * Parses release versions and puts them in order. parseVersion cuts the text from its end, first
 * the build metadata and then the pre-release, until the numeric core is left. compareVersions
 * parses both texts and looks at the pre-releases only when the cores are equal. A text that can't
 * be parsed gives an error, not an order.
 */
#include "appupdate/version.h"

#include <charconv>
#include <optional>

#include "appupdate/text.h"

namespace nbr::appupdate {
namespace {

using common::fail;

// The loop runs at least once, so an empty text fails too: "1.2-" and "1.2+" are refused. `label`
// opens the error message.
common::Status checkIdentifiers(std::string_view text, std::string_view label) {
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view id = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (id.empty()) return fail(std::string(label) + "段为空");
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return fail(std::string(label) + "包含非法字符");
    }
    if (dot == std::string_view::npos) return {};
    pos = dot + 1;
  }
}

// Empty parts are kept, so "1..2" yields three parts and the empty one is refused later by number.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.emplace_back(text.substr(pos));
      return parts;
    }
    parts.emplace_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

// A run of decimal digits that fits in 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Numbers compare by value, so "2" is older than "10", and a number is older than a word. A digit
// run too long for 64 bits is compared as text.
int compareIdentifiers(const std::string& a, const std::string& b) {
  std::optional<uint64_t> na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

common::Result<Version> parseVersion(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (s.empty() || s.find_first_of(" /\\") != std::string_view::npos) return fail("版本为空或包含非法字符");
  // Metadata goes first because it may contain dashes: "1.2+a-b" has no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    TRY(checkIdentifiers(s.substr(plus + 1), "构建元数据"));
    s = s.substr(0, plus);
  }
  Version v;
  std::string_view core = s;
  // The first dash ends the core; later ones belong to the pre-release, so "1.2-rc-1" has the
  // single identifier "rc-1".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    TRY(checkIdentifiers(pre, "预发布版本"));
    v.hasPrerelease = true;
    v.prerelease = split(pre, '.');
  }
  std::vector<std::string> parts = split(core, '.');
  if (parts.size() < 2 || parts.size() > 4) return fail("版本主段数量无效");
  for (const std::string& p : parts) {
    std::optional<uint64_t> n = number(p);
    if (!n) return fail("版本主段必须为非负整数");
    v.core.push_back(*n);
  }
  return v;
}

common::Result<int> compareVersions(std::string_view a, std::string_view b) {
  Version va = TRY(parseVersion(a));
  Version vb = TRY(parseVersion(b));
  // Runs over the longer core, so "1.2" against "1.2.1" is decided at the third position, 0
  // against 1.
  size_t n = std::max(va.core.size(), vb.core.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < va.core.size() ? va.core[i] : 0;
    uint64_t y = i < vb.core.size() ? vb.core[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (!va.hasPrerelease && !vb.hasPrerelease) return 0;
  if (!va.hasPrerelease) return 1;
  if (!vb.hasPrerelease) return -1;
  const auto& pa = va.prerelease;
  const auto& pb = vb.prerelease;
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = compareIdentifiers(pa[i], pb[i])) return c;
  }
  // With all shared identifiers equal, the shorter list is older: "1.0-rc" comes before
  // "1.0-rc.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace nbr::appupdate
