#pragma once

// Helpers for the line decoders' tests that change the daemon's lines member by member.

#include <string>

namespace nbr::backendclient {

// Where the value that starts at `at` ends (a string, a number or word, or a whole container).
inline size_t valueEnd(const std::string& s, size_t at) {
  int depth = 0;
  for (size_t i = at; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (depth == 0) return i + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return s.size();
}

}  // namespace nbr::backendclient
