#pragma once

// Small text helpers that many readers of outside input share.

#include <string_view>
#include <vector>

namespace nbr::common {

inline constexpr std::string_view AsciiSpace = " \t\r\n\v\f";

// `s` without the leading and trailing characters of `chars` (ASCII white space by default).
constexpr std::string_view trimSpace(std::string_view s, std::string_view chars = AsciiSpace) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// The parts of `s` between each `separator`: n separators give n + 1 parts, empty ones kept.
inline std::vector<std::string_view> splitOn(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(separator, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace nbr::common
