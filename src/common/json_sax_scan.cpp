#include "common/json_sax_scan.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nbr::common::json_scan_detail {
namespace {

constexpr uint64_t everyByte(uint8_t b) { return 0x0101010101010101ull * b; }

bool isPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte from `p` on that a string cannot take as it is: a quote, a backslash, a control
// character or a byte of a multi-byte sequence. Eight bytes are tested at once; in each test the
// lowest flagged byte is a true one, so nothing is skipped.
const char* skipPlain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t quote = w ^ everyByte('"'), backslash = w ^ everyByte('\\');
      uint64_t special = ((quote - everyByte(1)) & ~quote) | ((backslash - everyByte(1)) & ~backslash) |
                         ((w - everyByte(0x20)) & ~w) | w;
      special &= everyByte(0x80);
      if (special != 0) return p + std::countr_zero(special) / 8;
      p += 8;
    }
  }
  while (p != end && isPlain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool inRange(const char* p, unsigned char low, unsigned char high) {
  auto c = static_cast<unsigned char>(*p);
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at `p` (its first byte is 0x80 or above), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
size_t utf8Length(const char* p, const char* end) {
  auto lead = static_cast<unsigned char>(*p);
  size_t left = static_cast<size_t>(end - p);
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range; later ones are 80..BF
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || !inRange(p + 1, low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!inRange(p + i, 0x80, 0xBF)) return 0;
  }
  return length;
}

// Four hex digits at `p`, or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, unsigned codepoint) {
  if (codepoint < 0x80) {
    out.push_back(static_cast<char>(codepoint));
  } else if (codepoint < 0x800) {
    char bytes[] = {static_cast<char>(0xC0 | (codepoint >> 6)), static_cast<char>(0x80 | (codepoint & 0x3F))};
    out.append(bytes, 2);
  } else if (codepoint < 0x10000) {
    char bytes[] = {static_cast<char>(0xE0 | (codepoint >> 12)), static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (codepoint & 0x3F))};
    out.append(bytes, 3);
  } else {
    char bytes[] = {static_cast<char>(0xF0 | (codepoint >> 18)), static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)), static_cast<char>(0x80 | (codepoint & 0x3F))};
    out.append(bytes, 4);
  }
}

// Appends the escape that follows a backslash at `p`; returns where it ends, or null. A high
// surrogate must be followed by an escaped low one, a low one must not stand alone.
const char* unescape(const char* p, const char* end, std::string& out) {
  if (p == end) return nullptr;
  if (*p != 'u') {
    // The one-character escapes, each followed by what it stands for.
    constexpr std::string_view kEscapes = "\"\"\\\\//b\bf\fn\nr\rt\t";
    for (size_t i = 0; i < kEscapes.size(); i += 2) {
      if (kEscapes[i] == *p) {
        out.push_back(kEscapes[i + 1]);
        return p + 1;
      }
    }
    return nullptr;
  }
  int codepoint = hex4(p + 1, end);
  if (codepoint < 0) return nullptr;
  p += 5;
  if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
    int low = hex4(p + 2, end);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    codepoint = ((codepoint - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
    p += 6;
  } else if (codepoint >= 0xDC00 && codepoint <= 0xDFFF) {
    return nullptr;
  }
  appendUtf8(out, static_cast<unsigned>(codepoint));
  return p;
}

bool isDigit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }

// The decimal digits [p, end) as a number, false when it exceeds `max`.
bool readDigits(const char* p, const char* end, uint64_t max, uint64_t& value) {
  uint64_t v = 0;
  for (; p != end; ++p) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
      return false;
    }
  }
  if (v > max) return false;
  value = v;
  return true;
}

}  // namespace

Token Lexer::first() {
  if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
    if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
      return Token::Error;
    }
    p_ += 3;
  }
  return next();
}

Token Lexer::scanString() {
  const char* p = p_ + 1;
  const char* run = p;     // the part not yet in text_
  bool unescaped = false;  // text_ holds what came before `run`
  for (;;) {
    p = skipPlain(p, end_);
    if (p == end_) return Token::Error;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      if (unescaped) {
        text_.append(run, p);
      } else {
        text_.assign(run, p);
        unescaped = true;
      }
      if (c == '"') {
        p_ = p + 1;
        return Token::String;
      }
      p = unescape(p + 1, end_, text_);
      if (p == nullptr) return Token::Error;
      run = p;
    } else if (c < 0x20) {
      return Token::Error;
    } else {
      size_t length = utf8Length(p, end_);
      if (length == 0) return Token::Error;
      p += length;
    }
  }
}

// The grammar's number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?. Without fraction or
// exponent it is an unsigned or, with a minus, a signed integer where it fits; otherwise, like
// the library, strtod reads its text with the locale's decimal point.
Token Lexer::scanNumber() {
  const char* start = p_;
  const char* p = p_;
  bool negative = *p == '-';
  if (negative && !isDigit(++p, end_)) return Token::Error;
  if (*p == '0') {
    ++p;
  } else {
    while (isDigit(p, end_)) ++p;
  }
  const char* integerEnd = p;
  const char* dot = nullptr;
  if (p != end_ && *p == '.') {
    dot = p++;
    if (!isDigit(p, end_)) return Token::Error;
    while (isDigit(p, end_)) ++p;
  }
  bool exponent = p != end_ && (*p == 'e' || *p == 'E');
  if (exponent) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (!isDigit(p, end_)) return Token::Error;
    while (isDigit(p, end_)) ++p;
  }
  p_ = p;
  if (dot == nullptr && !exponent) {
    if (!negative && readDigits(start, integerEnd, std::numeric_limits<uint64_t>::max(), unsigned_)) {
      return Token::Unsigned;
    }
    uint64_t magnitude;
    if (negative && readDigits(start + 1, integerEnd, uint64_t{1} << 63, magnitude)) {
      integer_ =
          magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
      return Token::Integer;
    }
  }
  text_.assign(start, p);
  if (dot != nullptr) {
    const std::lconv* locale = std::localeconv();
    text_[static_cast<size_t>(dot - start)] = locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
  }
  float_ = std::strtod(text_.c_str(), nullptr);
  return std::isfinite(float_) ? Token::Float : Token::Error;
}

}  // namespace nbr::common::json_scan_detail
