#pragma once

// Release versions: "v" optional, two to four dot-separated numbers, an optional pre-release
// after "-" and optional build metadata after "+" (checked, then ignored).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nbr::appupdate {

struct Version {
  std::vector<uint64_t> core;
  bool hasPrerelease = false;  // the text has a pre-release part
  std::vector<std::string> prerelease;
};

common::Result<Version> parseVersion(std::string_view text);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b`. Missing core positions count
// as 0; a release is newer than its pre-releases; build metadata never counts.
common::Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace nbr::appupdate
