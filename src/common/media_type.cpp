/*
 * Parses a header value made of a leading token, with or without a subtype, and `;`-separated
 * parameters. The helpers consume a shared string_view from the front, so each step starts where
 * the last one stopped. Once all parameters are collected, a second pass decodes those whose names
 * end in `*` and stores them under the plain name.
 */
#include "common/media_type.h"

#include <cctype>
#include <cstdint>
#include <optional>

namespace nbr::common {
namespace {

// `*`, `'` and `%` count as token characters, so an unquoted value such as utf-8''a%20b is
// consumed as one token.
bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Advances `s` past the token. An empty result means nothing was consumed, so callers check for it
// before going on.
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the lead byte: for E2 82 AC the length is 3 and the mask 0x0f,
    // giving 2, then 0x82, then 0x20AC.
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// An RFC 5987 ext-value: charset "'" [language] "'" value-chars.
std::optional<std::string> decodeExtValue(std::string_view v) {
  size_t first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = lower(std::string(v.substr(0, first)));
  bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && !latin1) return std::nullopt;
  std::string bytes;
  // Starts after the second quote; the language between the quotes is ignored.
  for (size_t i = second + 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = hexValue(v[i + 1]);
      int lo = hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (isTokenChar(c) && c != '*' && c != '\'' && c != '%') {
      bytes.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // A C string cannot carry NUL, and a name is handed on as one.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  // Only UTF-8 input needs checking, since every Latin-1 byte maps to a code point.
  if (!latin1) {
    if (!validUtf8(bytes)) return std::nullopt;
    return bytes;
  }
  std::string utf8;
  for (char b : bytes) {
    auto u = static_cast<unsigned char>(b);
    if (u < 0x80) {
      utf8.push_back(b);
    } else {
      // Latin-1 bytes from 0x80 up become two UTF-8 bytes: 0xE9 turns into 0xC3 0xA9.
      utf8.push_back(static_cast<char>(0xc0 | (u >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (u & 0x3f)));
    }
  }
  return utf8;
}

}  // namespace

// Type and parameter names are lowercased, while parameter values keep their case. With
// needsSubtype false a lone token is accepted, as in "attachment; filename=x".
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
        // The character after a backslash is taken literally, so an escaped quote does not close
        // the string.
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
    // Names are compared in lower case, so "Name" and "name" clash, but "name" and "name*" are
    // different keys and may both appear.
    if (out.params.contains(name)) return fail("mime: duplicate parameter name");
    out.params.emplace(std::move(name), std::move(val));
    skipSpace(s);
  }
  // Extended parameters take the place of the plain ones they name.
  for (auto it = out.params.begin(); it != out.params.end();) {
    const std::string& name = it->first;
    // Skips plain names, a lone "*" and names ending in "**". The stripped name therefore never
    // ends in `*`, and an entry added by this loop is not decoded again.
    if (name.size() < 2 || name.back() != '*' || name[name.size() - 2] == '*') {
      ++it;
      continue;
    }
    // If decoding fails, the plain parameter keeps its value and just the extended one is dropped.
    // The insertion happens while `it` is in use, so the container must keep iterators valid
    // across it.
    if (auto decoded = decodeExtValue(it->second)) out.params[name.substr(0, name.size() - 1)] = std::move(*decoded);
    it = out.params.erase(it);
  }
  return out;
}

}  // namespace nbr::common
