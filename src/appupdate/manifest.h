#pragma once

// The release manifest: a strict INI document with an [NBR] section (schema, version, release
// notes) and one section per platform package ("linux-amd64" and the like).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::appupdate {

struct Package {
  std::string URL;
  std::string SHA256;  // 64 lower-case hexadecimal digits, or empty
  int64_t Size = 0;    // 0 when not given
  std::string Root;    // the archive's top directory
};

struct Manifest {
  std::string Version;
  std::string ReleaseURL;                   // may be empty
  std::map<std::string, Package> Packages;  // by platform key, at least one
};

// Every malformed document fails with a message that names the line or section at fault.
common::Result<Manifest> ParseManifest(std::string_view text);

// "linux-amd64": platform and architecture, trimmed and lowered.
std::string platformKey(std::string_view platform, std::string_view arch);

}  // namespace nbr::appupdate
