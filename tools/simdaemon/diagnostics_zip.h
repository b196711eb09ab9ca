#pragma once

// A small zip archive written by hand (stored entries, no compression), as the diagnostics bundle.

#include <string>
#include <utility>
#include <vector>

namespace nbr::simdaemon {

// The archive's bytes; each pair is (name inside the archive, content).
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace nbr::simdaemon
