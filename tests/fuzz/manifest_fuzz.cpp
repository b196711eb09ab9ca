// Feeds arbitrary bytes to the strict manifest reader and, when they decode, to the validation.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serviceinstall/resourcebundle/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = nbr::resourcebundle::DecodeManifest(text);
  if (manifest) {
    (void)nbr::resourcebundle::ValidateManifest(*manifest, nbr::resourcebundle::ServiceBundleExpectation(""));
    // What decodes must encode and decode again to the same resources.
    auto again = nbr::resourcebundle::DecodeManifest(nbr::resourcebundle::EncodeManifest(*manifest));
    if (!again || again->Resources.size() != manifest->Resources.size()) __builtin_trap();
  }
  return 0;
}
