// Feeds arbitrary text to the control descriptor, token and loopback address readers: what they
// accept must be what the connection relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/files.h"
#include "credentials/loader.h"
#include "transports/loopback_address.h"

using namespace nbr;

namespace {

constexpr const char* kTokenPath = "/home/user/.config/Nimbarra/control.token";

void checkAddress(std::string_view address) {
  auto port = transports::loopbackPort(address);
  if (!port) return;
  if (!address.starts_with("127.0.0.1:")) __builtin_trap();
  // Accepted ports read back the same in their plain form.
  auto again = transports::loopbackPort("127.0.0.1:" + std::to_string(*port));
  if (!again || *again != *port) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto descriptor = credentials::parseDescriptor(text, kTokenPath)) {
    if (descriptor->schemaVersion != 1 || descriptor->apiVersion.empty() ||
        common::cleanPath(descriptor->credentialFile) != kTokenPath)
      __builtin_trap();
    if (descriptor->tcp) checkAddress(descriptor->tcp->address);
  }
  if (auto token = credentials::parseToken(text)) {
    auto bytes = common::decodeBase64RawURL(*token);
    if (!bytes || bytes->size() != 32 || token->empty() || token->front() <= ' ' || token->back() <= ' ')
      __builtin_trap();
  }
  checkAddress(text);
  return 0;
}
