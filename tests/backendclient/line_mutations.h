#pragma once

// Helpers for the line decoders' tests that change the daemon's lines member by member.

#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace nbr::backendclient {

// The lines of a fixture file: lines as the simulated daemon writes them.
inline std::vector<std::string> fixtureLines(const std::string& name) {
  std::ifstream file(std::string(NBR_FIXTURES) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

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

// Hands `check` the line changed at each place up to `reach` in one of three ways, by turns: cut
// short there, the byte there replaced by one of `replacements`, the byte there dropped.
template <typename Random, typename Check>
void forEachByteMutation(const std::string& line, size_t reach, std::span<const char> replacements, Random& random,
                         Check&& check) {
  for (size_t n = 0; n < reach; ++n) {
    std::string changed = line;
    switch (n % 3) {
      case 0:
        changed.resize(n);
        break;
      case 1:
        changed[n] = replacements[random() % replacements.size()];
        break;
      default:
        changed.erase(n, 1);
    }
    check(changed);
  }
}

// Hands `check` the line with every member's value (at every level, up to `reach`) replaced by
// each of `values`, and with a second copy of the member before and after it.
template <typename Check>
void forEachMemberMutation(const std::string& line, size_t reach, std::span<const std::string> values, Check&& check) {
  for (size_t colon = line.find("\":"); colon < reach; colon = line.find("\":", colon + 1)) {
    size_t keyStart = line.rfind('"', colon - 1);
    size_t at = colon + 2, end = valueEnd(line, at);
    const std::string key = line.substr(keyStart, at - keyStart), original = line.substr(at, end - at);
    for (const std::string& value : values) {
      check(line.substr(0, at) + value + line.substr(end));
      check(line.substr(0, at) + original + "," + key + value + line.substr(end));
      check(line.substr(0, at) + value + "," + key + original + line.substr(end));
    }
  }
}

}  // namespace nbr::backendclient
