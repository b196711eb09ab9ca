/*
 * Converts between raw values and the text used in requests and replies. The functions share no
 * changing state, so they can be called from several threads. Both path and query parsing split on
 * the separators first and decode each piece afterwards through percentDecode(), so an escaped
 * separator is taken as data. They differ on bad input: a malformed escape fails the whole path
 * but drops only its own pair from a query.
 */
#include "wire_text.h"

#include <openssl/sha.h>

#include <charconv>
#include <chrono>
#include <ctime>

namespace nbr::simdaemon {

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from this one reading, so they always belong together: 1500 ms
  // gives second 1 and ".500".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  // Fills the caller's own struct, unlike gmtime, whose shared buffer another thread could
  // overwrite.
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  return buf;
}

int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives its high digit, then its low one, so 0xAF becomes "af" and the result has 64
  // characters.
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%41" decodes to "A", while "%4" at the end of the text is
      // malformed.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = path.starts_with('/') ? 1 : 0;
  // The <= keeps an empty last segment: "/a/" gives "a" and "", and "/" gives a single empty
  // segment.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // A plus sign stays a plus in a path; only queries read it as a space.
    auto segment = percentDecode(path.substr(pos, end - pos), false);
    if (!segment) return std::nullopt;
    out.push_back(std::move(*segment));
    pos = end + 1;
  }
  return out;
}

std::map<std::string, std::string> queryParameters(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    // Splits at the first "=", so "q=a=b" gives q the value "a=b"; a name without "=" gets an
    // empty value.
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (name && value && !name->empty()) out[*name] = *value;
    pos = end + 1;
  }
  return out;
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text such as "12a", and ec reports signs, leading blanks and
  // numbers beyond 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace nbr::simdaemon
