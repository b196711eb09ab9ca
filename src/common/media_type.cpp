#include "common/media_type.h"

#include <cctype>

namespace nbr::common {
namespace {

bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string token(s.substr(0, n));
  s.remove_prefix(n);
  return token;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value, bool needsSubtype) {
  MediaType out;
  std::string_view s = value;
  skipSpace(s);
  std::string type = consumeToken(s);
  if (type.empty()) return fail("mime: no media type");
  if (needsSubtype) {
    if (s.empty() || s.front() != '/') return fail("mime: expected slash after first token");
    s.remove_prefix(1);
    std::string sub = consumeToken(s);
    if (sub.empty()) return fail("mime: expected token after slash");
    type += "/" + sub;
  }
  out.type = lower(type);
  skipSpace(s);
  while (!s.empty()) {
    if (s.front() != ';') return fail("mime: unexpected content after media type");
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing semicolon is tolerated
    std::string name = lower(consumeToken(s));
    if (name.empty() || s.empty() || s.front() != '=') return fail("mime: invalid media parameter");
    s.remove_prefix(1);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && !s.empty()) {
          c = s.front();
          s.remove_prefix(1);
        }
        val.push_back(c);
      }
      if (!closed) return fail("mime: invalid media parameter");
    } else {
      val = consumeToken(s);
      if (val.empty()) return fail("mime: invalid media parameter");
    }
    if (out.params.contains(name)) return fail("mime: duplicate parameter name");
    out.params.emplace(std::move(name), std::move(val));
    skipSpace(s);
  }
  return out;
}

}  // namespace nbr::common
