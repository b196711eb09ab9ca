// Feeds arbitrary header values to the Content-Disposition and Content-Type reader: the type and
// parameter names come out as lower-case tokens, and no extended parameter is left undecoded.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/media_type.h"

namespace {

bool lowerToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') ||
        std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

void check(std::string_view value, bool needsSubtype) {
  auto parsed = nbr::common::parseMediaType(value, needsSubtype);
  if (!parsed) return;
  std::string_view type = parsed->type;
  if (needsSubtype) {
    size_t slash = type.find('/');
    if (slash == std::string_view::npos || !lowerToken(type.substr(0, slash)) || !lowerToken(type.substr(slash + 1)))
      __builtin_trap();
  } else if (!lowerToken(type)) {
    __builtin_trap();
  }
  for (const auto& [name, v] : parsed->params) {
    if (!lowerToken(name)) __builtin_trap();
    if (name.size() >= 2 && name.back() == '*' && name[name.size() - 2] != '*') __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  check(value, false);
  check(value, true);
  return 0;
}
