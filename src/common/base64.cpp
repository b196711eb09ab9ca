/*
 * Converts between bytes and unpadded URL-safe base64, moving bits through an accumulator in both
 * directions.
 */
#include "common/base64.h"

#include <array>

namespace nbr::common {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  // Marks characters outside the alphabet, "=" among them, so padded input is refused.
  for (int& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

Result<std::string> decodeBase64RawURL(std::string_view text) {
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // "TWE" gives 19, 22, 4: after two characters 1238 >> 4 is 77, "M"; the third yields "a" and
      // leaves two bits unused.
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string encodeBase64RawURL(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the leftover bits with zeros on the right: "M" leaves 01, which becomes 16, so the output
  // is "TQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace nbr::common
