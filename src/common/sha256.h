#pragma once

// SHA-256 over a stream of bytes (OpenSSL libcrypto). Users link OpenSSL::Crypto.

#include <memory>
#include <string>
#include <string_view>

namespace nbr::common {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view data);

}  // namespace nbr::common
