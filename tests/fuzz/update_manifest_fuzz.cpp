// Feeds arbitrary bytes to the release manifest parser; whatever it accepts must hold up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appupdate/manifest.h"
#include "appupdate/official_url.h"
#include "appupdate/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nbr::appupdate;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ParseManifest(text);
  if (!m) return 0;
  auto self = compareVersions(m->Version, m->Version);
  // The comparison can fail, so comparing the version with itself shows that an accepted version
  // is one compareVersions can read.
  if (!self || *self != 0 || m->Packages.empty()) __builtin_trap();
  // The release page may be left out and may have any path, while a package URL is required and is
  // held to ReleasePathPrefix.
  if (!m->ReleaseURL.empty() && !validateOfficialURL(m->ReleaseURL, AnyPathPrefix)) __builtin_trap();
  for (const auto& [key, p] : m->Packages) {
    if (!validateOfficialURL(p.URL, ReleasePathPrefix)) __builtin_trap();
    // Digest and size come as a pair: both given, or an empty digest with size 0.
    if (p.SHA256.empty() != (p.Size == 0) || p.Size < 0) __builtin_trap();
    if (!p.SHA256.empty() && p.SHA256.find_first_not_of("0123456789abcdef") != std::string_view::npos) __builtin_trap();
    if (p.Root.empty() || p.Root == "." || p.Root == ".." || p.Root.find_first_of("/\\:") != std::string_view::npos)
      __builtin_trap();
  }
  return 0;
}
