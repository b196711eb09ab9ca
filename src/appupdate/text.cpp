/*
 * Lowers A to Z byte by byte, whatever the locale; other bytes stay unchanged.
 */
#include "appupdate/text.h"

namespace nbr::appupdate {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace nbr::appupdate
