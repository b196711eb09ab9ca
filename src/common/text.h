#pragma once

// Small text helpers that many readers of outside input share.

#include <string_view>

namespace nbr::common {

inline constexpr std::string_view AsciiSpace = " \t\r\n\v\f";

// `s` without the leading and trailing characters of `chars` (ASCII white space by default).
constexpr std::string_view trimSpace(std::string_view s, std::string_view chars = AsciiSpace) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace nbr::common
